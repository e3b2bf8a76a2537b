#pragma once
// Seed peer resolution: socket addresses are taken as they are; host names (with an optional
// ":port", default 8001) are looked up through DNS-over-HTTPS JSON queries, primary then fallback.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vorn::node {

inline constexpr uint16_t DEFAULT_SEED_PORT = 8001;

// A socket address in text form: "a.b.c.d:port" or "[v6]:port".
struct SeedAddress {
    std::string ip;  // textual IPv4 or IPv6 address, without brackets
    uint16_t port = 0;
    bool v6 = false;
    std::string to_string() const;
    bool operator==(const SeedAddress&) const = default;
};

// "10.0.0.5:8001" or "[::1]:8001"; nullopt for anything else.
std::optional<SeedAddress> parse_socket_address(std::string_view text);

// Performs one GET with the header "accept: application/dns-json" and returns the body, or the
// client's error text when no response arrived.
using DohFetch = std::function<Result<std::string>(const std::string& url)>;

struct DohSettings {
    std::string primary;   // VORN_DOH_PRIMARY
    std::string fallback;  // VORN_DOH_FALLBACK
    static DohSettings from_env();
};

// The libcurl client: TLS verification on, connect and total timeouts (5 s and 10 s for the node),
// a bounded body.
DohFetch curl_fetch(std::chrono::milliseconds connect_timeout = std::chrono::seconds(5),
                    std::chrono::milliseconds total_timeout = std::chrono::seconds(10));

// The addresses found for one host[:port] value (possibly none); never an error.
std::vector<SeedAddress> resolve_seed_domain(const std::string& value, const DohSettings& settings,
                                             const DohFetch& fetch);

// Every --peer value in order, host names replaced by their addresses, with the log lines.
std::vector<SeedAddress> resolve_seed_peers(const std::vector<std::string>& peers,
                                            const DohSettings& settings, const DohFetch& fetch);

}  // namespace vorn::node
