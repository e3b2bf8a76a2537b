/*
 * Turns C++ values into JSON text by building strings, with no document tree in between. The
 * scalar and byte writers return finished fragments; Object takes such fragments as member values
 * and joins them, so nesting works by passing one object's text to another's set.
 */
#include "node/http/json_writer.h"

#include <cmath>

#include "core/json_reader.h"

namespace vorn::node::http::json {

std::string string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // Unsigned, since a UTF-8 byte such as 0xC3 would be negative in a signed char and pass
        // the control-character test below.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[b >> 4]);
                    out.push_back(hex[b & 15]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string number(uint64_t v) {
    return std::to_string(v);
}

std::string number(double v) {
    // JSON has no token for NaN or infinity.
    return std::isfinite(v) ? core::format_f64(v) : "null";
}

std::string boolean(bool v) {
    return v ? "true" : "false";
}

std::string bytes(std::span<const uint8_t> v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(v[i]);
    }
    out.push_back(']');
    return out;
}

// raw_json goes out verbatim, so plain text must pass through string() first or the output is not
// JSON.
Object& Object::set(std::string key, std::string raw_json) {
    members_[std::move(key)] = std::move(raw_json);
    return *this;
}

std::string Object::str() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : members_) {
        if (!first) out.push_back(',');
        first = false;
        out += string(k);
        out.push_back(':');
        out += v;
    }
    out.push_back('}');
    return out;
}

}  // namespace vorn::node::http::json
