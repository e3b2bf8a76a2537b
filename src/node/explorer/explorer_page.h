#pragma once
// The explorer page served at /explorer: one self-contained HTML document (inline style and script,
// nothing loaded from another origin) that polls /health and /network and looks accounts up through
// /accounts/:pubkey on the node that served it.
//
// The bytes are compiled into the binary from explorer.html at build time (cmake/EmbedFile.cmake); the
// view points at a constant array that lives for the whole process, so a handler can send it as it is,
// without copying or building anything per request.

#include <string_view>

namespace vorn::node {

inline constexpr std::string_view EXPLORER_CONTENT_TYPE = "text/html; charset=utf-8";

std::string_view explorer_page();

}  // namespace vorn::node
