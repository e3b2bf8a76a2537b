/*
 * Moves a node's network coordinate by a spring-like step and turns clock readings into the round
 * trips that drive it. measure_rtt yields milliseconds as a double, vivaldi_update takes such a
 * value, and latency_ms_from_rtt reduces one to a whole number. The code keeps no state and takes
 * no lock: the coordinate belongs to the caller, and the step is computed in a separate copy that
 * replaces it only after passing the validity check.
 */
#include "p2p/vivaldi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "core/codec.h"
#include "core/hash.h"
#include "core/log.h"

namespace vorn::p2p {

double random_angle() {
    std::array<uint8_t, 8> raw{};
    core::random_bytes(raw);
    uint64_t bits = 0;
    for (uint8_t b : raw) bits = (bits << 8) | b;
    // 53 random bits give a uniform double in [0, 1); the product stays below 2π.
    const double unit = static_cast<double>(bits >> 11) * 0x1.0p-53;
    return unit * 2.0 * std::numbers::pi;
}

bool coordinate_is_valid(const VivaldiCoordinate& c) {
    return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.h) && std::isfinite(c.error) &&
           c.h >= 0.0 && c.error >= 0.0;
}

double vivaldi_distance(const VivaldiCoordinate& a, const VivaldiCoordinate& b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy) + a.h + b.h;
}

bool vivaldi_update(VivaldiCoordinate& local, const VivaldiCoordinate& remote, double rtt,
                    const SocketAddress& via, const AngleSource& angle) {
    // The round trip is a divisor below, so zero must be refused as well as negatives and NaN.
    if (!std::isfinite(rtt) || !(rtt > 0.0)) return false;
    if (!coordinate_is_valid(local) || !coordinate_is_valid(remote)) return false;

    const double dx = local.x - remote.x;
    const double dy = local.y - remote.y;
    const double square = dx * dx + dy * dy;
    const double dist = std::sqrt(square);
    const double predicted = (local.h + dist) + remote.h;
    const double es = predicted > 0.0 ? std::abs(predicted - rtt) / rtt * kVivaldiCe : kVivaldiCe;
    // Share of the combined error that is ours: the less certain side moves more. With local at
    // the origin, remote at (30, 40), heights 0, errors 1 and rtt 100, predicted is 50, es 0.125,
    // w 0.5 and the new error 0.9375.
    const double w = local.error / (local.error + remote.error);

    VivaldiCoordinate next;
    next.error = w * es + local.error * (1.0 - kVivaldiCe * w);
    // A NaN here (both errors 0) is caught by the finiteness check below, not by the clamp.
    if (next.error < kVivaldiMinError) next.error = kVivaldiMinError;
    if (next.error > kVivaldiMaxError) next.error = kVivaldiMaxError;

    double ux = 0.0;
    double uy = 0.0;
    // Tests the square because it can underflow to 0 for tiny differences; dividing by dist would
    // then fail.
    if (square > 0.0) {
        ux = dx / dist;
        uy = dy / dist;
    } else {
        const double t = angle ? angle() : random_angle();
        ux = std::cos(t);
        uy = std::sin(t);
    }
    // Positive force pushes away from the peer, negative pulls closer. In the example above it is
    // 6.25, giving (-3.75, -5) and height 6.25.
    const double force = kVivaldiCc * w * (rtt - predicted);
    next.x = local.x + force * ux;
    next.y = local.y + force * uy;
    const double h = local.h + force;
    next.h = h > 0.0 ? h : 0.0;
    if (!coordinate_is_valid(next)) return false;

    local = next;
    log::debug(
        log::target::p2p,
        "Vivaldi converged: my coords = ({:.2f}, {:.2f}, h: {:.2f}, err: {:.2f}) via peer {} (rtt: {}ms)",
        local.x, local.y, local.h, local.error, via, rtt);
    return true;
}

bool simulate_latency_enabled() {
    const char* value = std::getenv(kSimulateLatencyVariable);
    return value != nullptr && core::utf8_error(value).empty();
}

double measure_rtt(uint64_t now_ms, uint64_t timestamp_ms, uint16_t own_port, uint16_t peer_port,
                   bool simulate) {
    // Compared before subtracting, as the unsigned difference would wrap to a huge value for a
    // future timestamp.
    double rtt = now_ms > timestamp_ms ? static_cast<double>(now_ms - timestamp_ms) : 0.0;
    if (simulate) {
        const int diff = std::abs(static_cast<int>(own_port) - static_cast<int>(peer_port));
        rtt += kSimulatedLatencyMsPerPort * diff;
    }
    return rtt;
}

uint64_t latency_ms_from_rtt(double rtt) {
    // Written as a negation so that NaN also gives 0; casting NaN to an integer is undefined.
    if (!(rtt > 0.0)) return 0;
    // 2^64 is exact as a double; anything at or above it saturates.
    if (rtt >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rtt);
}

}  // namespace vorn::p2p
