#include "core/error.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"

namespace vorn {

void fatal(std::string_view message) {
    log::flush();
    std::fprintf(stderr, "fatal: internal invariant failed: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
    std::abort();
}

void stop_on_fault(std::string_view text) {
    std::string line = "FATAL: ";
    line.append(text);
    line.push_back('\n');
    log::flush();
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Not exit(): other threads keep running while static objects would be torn down under them.
    ::_exit(1);
}

}  // namespace vorn
