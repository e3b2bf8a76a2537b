/*
 * Looks up headers and path parameters by linear scan and builds responses. The factories differ
 * in where the body lives: `text` and `json` move it into `owned`, while `constant` only borrows
 * it through `view`.
 */
#include "node/http/types.h"

namespace vorn::node::http {
namespace {

// Folds only ASCII A to Z, independent of the locale, so "Content-Type" equals "content-type";
// other bytes must match exactly.
bool equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// The pointer refers into `headers` and dangles once that vector changes or the request ends.
const std::string* Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equal_ignore_case(h.name, name)) return &h.value;
    return nullptr;
}

// Names must match exactly, letter case included. A missing parameter and an empty value look
// alike to the caller.
std::string_view Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", std::string(kContentTypeText)});
    r.owned = std::move(body);
    return r;
}

Response Response::json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", std::string(kContentTypeJson)});
    r.owned = std::move(body);
    return r;
}

Response Response::constant(unsigned status, std::string_view content_type, std::string_view body) {
    Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", std::string(content_type)});
    r.view = body;
    // `body()` picks by this flag; without it the empty `owned` would be sent.
    r.uses_view = true;
    return r;
}

}  // namespace vorn::node::http
