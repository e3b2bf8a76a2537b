#include "node/run.h"

namespace vorn::node {

boost::asio::awaitable<Status> run_node(Args args) {
    (void)args;
    co_return Status(fail("the node runtime is not built yet"));
}

}  // namespace vorn::node
