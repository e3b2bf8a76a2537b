#pragma once
// The request and response of one HTTP exchange as handlers see them. Plain values, free of the
// HTTP library, so that handlers and their tests need nothing but this header.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::node::http {

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kContentTypeHtml = "text/html; charset=utf-8";

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string path;    // the target up to '?', still percent-encoded
    std::string query;   // after '?', without it; empty when absent
    std::vector<Header> headers;
    std::string body;  // only read for routes that take a body
    // Path parameters of the matched route, percent-decoded and valid UTF-8.
    std::vector<std::pair<std::string, std::string>> params;

    // The first header of that name (compared without regard to letter case), or nullptr.
    const std::string* header(std::string_view name) const;
    // The value of a path parameter; empty when the route has none of that name.
    std::string_view param(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;  // Content-Length is added by the server

    // The body: `owned`, unless `view` points at storage that outlives the response (a program
    // constant sent without copying).
    std::string owned;
    std::string_view view;
    bool uses_view = false;

    std::string_view body() const { return uses_view ? view : std::string_view(owned); }

    static Response empty(unsigned status);
    static Response text(unsigned status, std::string body);
    static Response json(unsigned status, std::string body);
    // A body of static storage duration, sent as is.
    static Response constant(unsigned status, std::string_view content_type, std::string_view body);
};

}  // namespace vorn::node::http
