/*
 * Builds the router by moving each handler out of `h` into its route, with `json_handler` pairing
 * a body decoder with the handler that takes the decoded record.
 */
#include "node/http/api.h"

#include "node/http/explorer_page.h"

namespace vorn::node::http {

Router api_router(ApiHandlers h) {
    Router r;
    r.get("/health", std::move(h.health));
    r.get("/accounts/:pubkey", std::move(h.get_account));
    r.post_json("/transaction", json_handler(&decode_transaction_json, std::move(h.submit_transaction)));
    r.post_json("/bridge/verify",
                json_handler(&decode_bridge_verify_request_json, std::move(h.bridge_verify)));
    r.post_json("/signals", json_handler(&decode_strategy_signal_json, std::move(h.publish_signal)));
    r.get("/network", std::move(h.network));
    // Captures nothing and never suspends: the page is constant, so the route needs none of the
    // node's state.
    r.get("/explorer", Router::sync([](const Request&) { return explorer_response(); }));
    return r;
}

}  // namespace vorn::node::http
