/*
 * Finds the route for a method and path by a linear scan over the table, in the order routes were
 * added. Patterns and request paths are cut by the same split_path, so they are compared segment
 * by segment; parameter values are decoded after the cut and checked for UTF-8 once a route is
 * chosen.
 */
#include "node/http/router.h"

#include "core/codec.h"

namespace vorn::node::http {
namespace {

// "/a/" gives "a" and an empty segment, and "/" gives one empty segment, which is why a trailing
// slash makes a different path. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            // Decoded text is not scanned again: "%2541" becomes "%41".
            out.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_utf8(std::string_view s) {
    return core::utf8_error(s).empty();
}

Router& Router::add(std::string method, std::string_view pattern, Handler handler, BodyKind body) {
    Route r;
    r.method = std::move(method);
    for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
    r.handler = std::move(handler);
    r.body = body;
    routes_.push_back(std::move(r));
    return *this;
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
    RouteMatch result;
    const auto parts = split_path(path);
    std::vector<const Route*> same_path;
    std::vector<std::pair<std::string, std::string>> params;
    const Route* found = nullptr;
    for (const auto& r : routes_) {
        if (r.segments.size() != parts.size()) continue;
        std::vector<std::pair<std::string, std::string>> p;
        bool ok = true;
        for (size_t i = 0; i < parts.size() && ok; ++i) {
            const auto& seg = r.segments[i];
            if (seg.starts_with(':')) {
                if (parts[i].empty())
                    ok = false;
                else
                    p.emplace_back(seg.substr(1), percent_decode(parts[i]));
            } else {
                ok = seg == parts[i];
            }
        }
        if (!ok) continue;
        same_path.push_back(&r);
        // The first fit wins, so a ":name" route added before a literal one of the same method
        // takes its requests. The scan still runs on, but same_path matters only when no method
        // fits.
        if (!found && (r.method == method || (method == "HEAD" && r.method == "GET"))) {
            found = &r;
            params = std::move(p);
        }
    }
    if (same_path.empty()) return result;
    // The path exists under other methods only. A GET and then a POST route on it give
    // "GET,HEAD,POST".
    if (!found) {
        result.kind = RouteMatch::MethodNotAllowed;
        for (const Route* r : same_path) {
            if (!result.allow.empty()) result.allow += ',';
            result.allow += r->method;
            if (r->method == "GET") result.allow += ",HEAD";
        }
        return result;
    }
    for (const auto& [name, value] : params) {
        if (!is_utf8(value)) {
            result.kind = RouteMatch::BadParam;
            result.bad_param = name;
            return result;
        }
    }
    result.kind = RouteMatch::Found;
    // Points into routes_, so a later add may leave it dangling.
    result.route = found;
    result.params = std::move(params);
    return result;
}

Handler Router::sync(SyncHandler f) {
    // The coroutine reaches f through the closure, so the Handler must outlive the awaitable it
    // returns.
    return [f = std::move(f)](Request req) -> boost::asio::awaitable<Response> { co_return f(req); };
}

}  // namespace vorn::node::http
