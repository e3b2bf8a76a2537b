#include "node/entry.h"

#include <csignal>
#include <cstdio>

#include "core/log.h"

namespace vorn::node {

int node_main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    log::init_from_env();
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "Usage: vorn-node <COMMAND>\n");
    return 2;
}

}  // namespace vorn::node
