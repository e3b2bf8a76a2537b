#pragma once
// `vorn-node run`: the validator node itself.

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "node/cli.h"

namespace vorn::node {

// Runs the start sequence and then the node's tasks on the runtime that executes this coroutine.
// Returns the error of a failing start step, or success when the node's inbound message queue
// closes.
boost::asio::awaitable<Status> run_node(Args args);

}  // namespace vorn::node
