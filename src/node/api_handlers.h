#pragma once
// The HTTP API bound to the node's shared state.

#include "node/context.h"
#include "node/http/router.h"

namespace vorn::node {

http::Router node_router(NodeContext ctx);

}  // namespace vorn::node
