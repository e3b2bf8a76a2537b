#pragma once
// The HTTP API bound to the node's shared state: the route table of `http::api_router` with the
// node's handlers. Each handler takes the `NodeContext` locks its route needs only for its own
// work and releases them before the answer is sent:
//   GET /health           the Proof of History read lock, for one integer;
//   GET /network          the local coordinate, then the peer table (copies only, nothing awaited);
//   GET /accounts/:pubkey the ledger store's read lock, for the lookup and the JSON;
//   POST /transaction     signature check, then the mempool's write lock for the add; a detached
//                         stem task then hands one copy to one random peer;
//   POST /signals         signature check, the seen-signal set's mutex for one insertion, then a
//                         broadcast to every peer, awaited before the answer;
//   POST /bridge/verify   no node state; the bridge transfer proof verifier.
// Refusals beyond the signature checks: a full mempool answers 503 with the mempool's text (and
// Retry-After); a signal id longer than `kMaxSignalIdBytes` answers 400.

#include <cstddef>

#include "node/context.h"
#include "node/http/router.h"

namespace vorn::node {

inline constexpr size_t kMaxSignalIdBytes = 1024;

http::Router node_router(NodeContext ctx);

}  // namespace vorn::node
