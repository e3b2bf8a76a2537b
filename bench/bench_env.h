#pragma once
// What the long-running network benchmarks read from their environment, and the machine's load
// average they report beside their figures.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "e2e/local_network.h"

namespace vorn::bench {

// The variable as a number; `fallback` when it is unset or empty.
inline uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The variable as it stands; `fallback` when it is unset or empty.
inline std::string env_str(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// The first line of /proc/loadavg.
inline std::string load_average() {
    std::string s = e2e::read_text("/proc/loadavg");
    if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
}

}  // namespace vorn::bench
