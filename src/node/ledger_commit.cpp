#include "node/ledger_commit.h"

#include <unistd.h>

#include <cstdio>

#include "core/log.h"

namespace vorn::node {

void stop_after_failed_commit(uint64_t slot, const Error& error) {
    log::error(log::target::node, "[VornDb Error] Failed to commit slot {}: {}", slot, error.message);
    const std::string fatal = fmt::format(
        "FATAL: Failed to commit slot {} to the ledger store: {}. The node stops so that nothing beyond "
        "its last durable slot is built on, voted for or announced; started again, it resumes from the "
        "ledger on disk.\n",
        slot, error.message);
    log::flush();
    std::fflush(stdout);
    std::fwrite(fatal.data(), 1, fatal.size(), stderr);
    std::fflush(stderr);
    // Not exit(): the other tasks keep running on the runtime's threads while static objects would
    // be torn down under them.
    ::_exit(1);
}

}  // namespace vorn::node
