#include "node/http/explorer_page.h"

namespace vorn::node::http {
namespace {

constexpr std::string_view kPage =
#include "node/http/explorer_page.html.inc"
    ;

}  // namespace

std::string_view explorer_page() {
    return kPage;
}

Response explorer_response() {
    return Response::constant(200, kContentTypeHtml, kPage);
}

}  // namespace vorn::node::http
