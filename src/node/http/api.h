#pragma once
// The route table of the node's API, in registration order:
//   GET  /health              GET /accounts/:pubkey      POST /transaction (Transaction)
//   POST /bridge/verify (BridgeVerifyRequest)            POST /signals (StrategySignal)
//   GET  /network             GET /explorer
// The node supplies the handlers bound to its shared state; POST handlers receive the decoded
// record (a body that does not decode is refused before they run), /explorer needs no handler.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "core/records.h"
#include "node/http/json_body.h"
#include "node/http/router.h"

namespace vorn::node::http {

template <class T>
using RecordHandler = std::function<boost::asio::awaitable<Response>(T)>;

struct ApiHandlers {
    Handler health;
    Handler get_account;  // reads Request::param("pubkey")
    RecordHandler<core::Transaction> submit_transaction;
    RecordHandler<BridgeVerifyRequest> bridge_verify;
    RecordHandler<core::StrategySignal> publish_signal;
    Handler network;
};

Router api_router(ApiHandlers handlers);

}  // namespace vorn::node::http
