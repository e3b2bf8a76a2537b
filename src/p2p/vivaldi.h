#pragma once
// Vivaldi network coordinates: the step that moves this node's coordinate after a measured round
// trip, the round-trip estimate between two coordinates, and the round-trip measurement of a
// `Pong` (with the simulated latency of local test networks).
//
// Everything here is synchronous and lock-free; callers hold the coordinate's write lock around
// `vivaldi_update`. Nothing that is not a finite number ever reaches a coordinate: a remote
// coordinate or a round trip that is not finite, or negative where it cannot be, is refused and
// leaves the local coordinate as it was.

#include <cstdint>
#include <functional>

#include "p2p/message.h"

namespace vorn::p2p {

// The error-weight constant (VIVALDI_CE) and the movement constant (VIVALDI_CC).
inline constexpr double kVivaldiCe = 0.25;
inline constexpr double kVivaldiCc = 0.25;
inline constexpr double kVivaldiMinError = 0.01;
inline constexpr double kVivaldiMaxError = 1.0;

// With this variable present (any value, the empty one included, as long as it is valid UTF-8),
// every measured round trip grows by 15 ms per unit of difference between the two listen ports.
inline constexpr const char* kSimulateLatencyVariable = "VORN_SIMULATE_LATENCY";
inline constexpr double kSimulatedLatencyMsPerPort = 15.0;

// Returns an angle drawn uniformly from [0, 2π).
using AngleSource = std::function<double()>;
// Uniform angle from the operating system's cryptographically secure generator.
double random_angle();

// All four fields finite, `h` and `error` not negative. `x` and `y` may take any finite value.
bool coordinate_is_valid(const VivaldiCoordinate& c);

// Estimated round trip in milliseconds: the plane distance plus both heights. Errors play no part.
// Never NaN for valid coordinates (it can be +infinity for extreme ones).
double vivaldi_distance(const VivaldiCoordinate& a, const VivaldiCoordinate& b);

// Moves `local` after a round trip of `rtt` ms to the peer at `via` that advertised `remote`, and
// logs the new coordinate at DEBUG. Afterwards `h` >= 0 and `error` lies in [0.01, 1.0]. When the
// two coordinates coincide in the plane the direction is random (`angle`, or `random_angle`).
// Refused (false, `local` untouched, nothing logged): `rtt` not finite or not above 0, either
// coordinate not valid, or a result that would not be finite.
bool vivaldi_update(VivaldiCoordinate& local, const VivaldiCoordinate& remote, double rtt,
                    const SocketAddress& via, const AngleSource& angle = {});

// True when VORN_SIMULATE_LATENCY is present with a valid UTF-8 value; read at every call.
bool simulate_latency_enabled();

// The round trip of a `Pong` that echoes `timestamp_ms`, measured at `now_ms`: 0 when the echo lies
// in the future, plus 15 ms per port of difference when `simulate` is set.
double measure_rtt(uint64_t now_ms, uint64_t timestamp_ms, uint16_t own_port, uint16_t peer_port,
                   bool simulate);

// A round trip as the whole milliseconds kept in a peer entry: truncated, the largest u64 beyond
// its range, 0 for anything not above 0.
uint64_t latency_ms_from_rtt(double rtt);

}  // namespace vorn::p2p
