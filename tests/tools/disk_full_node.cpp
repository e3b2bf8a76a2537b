// `vorn-node` with a full-disk switch, for the end-to-end test of a failed ledger commit. While the
// file named by VORN_TEST_DISK_FULL_FLAG exists, every write to the ledger directory fails with
// ENOSPC, as on a full disk; removing the file frees the space again. Everything else is the node.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/ledger/write_fault.h"
#include "node/entry.h"

namespace {

const char* g_flag = nullptr;

int disk_full(vorn::core::ledger::WriteStep) {
    return ::access(g_flag, F_OK) == 0 ? ENOSPC : 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_flag = std::getenv("VORN_TEST_DISK_FULL_FLAG");
    if (g_flag != nullptr && *g_flag != '\0') vorn::core::ledger::set_write_fault_source(disk_full);
    return vorn::node::node_main(argc, argv);
}
