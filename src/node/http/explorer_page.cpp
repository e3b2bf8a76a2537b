/*
 * Wraps the embedded explorer page in an HTML response with status 200.
 */
#include "node/http/explorer_page.h"

#include "node/explorer/explorer_page.h"

namespace vorn::node::http {

std::string_view explorer_page() {
    // The `node::` qualifier matters: without it the function would call itself.
    return node::explorer_page();
}

Response explorer_response() {
    return Response::constant(200, kContentTypeHtml, explorer_page());
}

}  // namespace vorn::node::http
