#pragma once
// The route table of the HTTP server. A route is a method, a path pattern and a handler; a pattern
// is a list of '/'-separated segments where ":name" matches one non-empty segment, which the
// handler receives percent-decoded. Matching is exact: no trailing-slash redirect, letter case
// counts, the query string plays no part.
//
// A GET route also serves HEAD (the server drops the body). A route with `BodyKind::Json` has its
// Content-Type checked before its body is read and gets the whole body (bounded by the server)
// in `Request::body`; other routes never read a body.
//
// The table is filled before the server starts and only read afterwards, from any thread.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/http/types.h"

namespace vorn::node::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
using SyncHandler = std::function<Response(const Request&)>;

enum class BodyKind { None, Json };

struct Route {
    std::string method;
    std::vector<std::string> segments;  // pattern split at '/', without the leading empty one
    Handler handler;
    BodyKind body = BodyKind::None;
};

// The outcome of matching one request line against the table.
struct RouteMatch {
    enum Kind { Found, NotFound, MethodNotAllowed, BadParam } kind = NotFound;
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;  // Found only
    std::string allow;                                        // MethodNotAllowed: e.g. "GET,HEAD" or "POST"
    std::string bad_param;  // BadParam: the parameter whose decoded bytes are not UTF-8
};

class Router {
  public:
    Router& add(std::string method, std::string_view pattern, Handler handler,
                BodyKind body = BodyKind::None);
    Router& get(std::string_view pattern, Handler handler) { return add("GET", pattern, std::move(handler)); }
    Router& post_json(std::string_view pattern, Handler handler) {
        return add("POST", pattern, std::move(handler), BodyKind::Json);
    }

    RouteMatch match(std::string_view method, std::string_view path) const;

    // Wraps a synchronous handler (one that never waits) as a route handler.
    static Handler sync(SyncHandler f);

  private:
    std::vector<Route> routes_;
};

// Percent-decodes a path segment; a '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

}  // namespace vorn::node::http
