#pragma once
// The explorer page: one self-contained HTML document (inline style and script, no outside
// resources) compiled into the program and served at GET /explorer without being copied.
//
// In the browser it polls /health and /network every 1500 ms and looks accounts up through
// /accounts/:pubkey. It shows only what the node answers: while the node cannot be reached it says
// so and shows no figures, and every text that comes from the node or the search box is inserted
// as a text node, never as markup.

#include <string_view>

#include "node/http/types.h"

namespace vorn::node::http {

std::string_view explorer_page();
// 200, "text/html; charset=utf-8", the page.
Response explorer_response();

}  // namespace vorn::node::http
