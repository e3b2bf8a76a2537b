// Steps whose full form is still being written: each does the least that keeps the node running.
#include <boost/asio/use_awaitable.hpp>

#include "node/api_handlers.h"
#include "node/http/api.h"
#include "node/slot_steps.h"

namespace vorn::node {

boost::asio::awaitable<void> block_production_step(NodeContext, core::Ed25519Keypair, uint64_t,
                                                   std::vector<core::Transaction>) {
    co_return;
}

}  // namespace vorn::node
