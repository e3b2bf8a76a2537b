#include "core/error.h"

#include <cstdio>
#include <cstdlib>

namespace vorn {

void fatal(std::string_view message) {
    std::fprintf(stderr, "fatal: internal invariant failed: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace vorn
