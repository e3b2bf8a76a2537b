#pragma once
// A small pull reader of JSON text for the records the node takes from outside (request bodies, the
// genesis file, the ceremony transcript), written for its error reports: every fault carries the
// path of the value being read ("instructions[0].data[2]"), a fixed message and
// the line and column where it was found, and is classed as a syntax fault (the text is not
// well-formed JSON, or a fixed-length list has more elements than places) or a data fault
// (well-formed JSON that does not fit the record).
//
// Positions: lines count from 1, columns count bytes from the start of the line. A fault found on
// looking at a character reports that character's 1-based column; a fault found after reading a
// value reports the column of the value's last character; the end of the text is column 0 of an
// empty text and the last column otherwise.
//
// Nesting is bounded: more than `kMaxDepth` arrays and objects inside one another is a syntax fault
// ("recursion limit exceeded"), also inside values that are only skipped.
//
// The reader holds no allocation sized by anything but the text itself.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core {

struct JsonFault {
    bool syntax = false;  // true: not well-formed JSON (400); false: does not fit the record (422)
    std::string text;     // "path: message at line L column C" (no path for the record itself)
    bool operator==(const JsonFault&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonFault>;
using JsonStatus = std::expected<void, JsonFault>;

class JsonReader;

// One field of a record: its key, whether the object form may leave it out, whether the array
// form may end before it, and how its value is read (into the record the closure refers to).
struct JsonField {
    std::string_view name;
    bool optional_in_object = false;
    bool optional_in_array = false;
    std::function<JsonStatus(JsonReader&)> read;
};

class JsonReader {
  public:
    static constexpr size_t kMaxDepth = 128;

    explicit JsonReader(std::string_view text) : text_(text) {}
    // Fault texts without the path of the value in front (files, not API bodies).
    void without_paths() { with_paths_ = false; }

    // Values by their form; `expected` names the form in error texts.
    JsonResult<uint64_t> u64();
    JsonResult<uint8_t> u8();
    JsonResult<double> f64();
    JsonResult<bool> boolean();
    JsonResult<std::string> string();
    // JSON null gives std::nullopt; anything else is read with `read`.
    template <class T>
    JsonResult<std::optional<T>> optional(const std::function<JsonResult<T>(JsonReader&)>& read) {
        if (null_ahead()) {
            auto st = null_literal();
            if (!st) return std::unexpected(st.error());
            return std::optional<T>{};
        }
        auto v = read(*this);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(std::move(*v));
    }
    bool null_ahead();  // after whitespace, the next character is 'n'
    JsonStatus null_literal();

    // A list of any length; `element` reads one element (the path then ends with its index).
    JsonStatus list(const std::function<JsonStatus(JsonReader&, size_t)>& element);
    // A list of exactly `out.size()` bytes; `expected` is e.g. "an array of length 32".
    JsonStatus byte_array(std::span<uint8_t> out, std::string_view expected);
    // A list of bytes of any length.
    JsonResult<std::vector<uint8_t>> byte_vector();

    // A record in object or array form. `name` is the record's type name ("Transaction").
    JsonStatus record(std::string_view name, std::span<JsonField> fields);

    // Skips one well-formed value of any kind.
    JsonStatus skip_value();
    // After the top-level value: only whitespace may follow.
    JsonStatus finish();

  private:
    struct Number {
        enum Kind { Unsigned, Negative, Float } kind;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0;
    };
    struct Segment {
        std::string key;  // empty with is_index
        size_t index = 0;
        bool is_index = false;
    };

    std::optional<char> peek_ws();
    void eat() { ++pos_; }
    JsonFault fault(bool syntax, std::string_view message, size_t at) const;
    JsonFault syntax_at_peek(std::string_view message) const;
    JsonFault syntax_here(std::string_view message) const;
    JsonFault data_here(std::string_view message) const;
    std::string unexpected_text(const Number& n) const;

    JsonStatus ident(std::string_view rest);
    JsonResult<Number> number(bool skipping);
    JsonResult<std::string> string_body(bool validate);
    JsonStatus escape(std::string& out, bool validate);
    JsonResult<uint16_t> hex_escape();
    JsonFault invalid_type(std::string_view expected);
    JsonStatus enter(char open);
    // Inside a list: true when an element starts at the reader's position, false at ']' (kept).
    JsonResult<bool> next_element(bool& first);
    JsonStatus end_list();
    // Inside an object: the next key, or nullopt at '}' (kept).
    JsonResult<std::optional<std::string>> next_key(bool& first, bool validate);
    JsonStatus colon();
    JsonStatus record_object(std::string_view name, std::span<JsonField> fields);
    JsonStatus record_array(std::string_view name, std::span<JsonField> fields);
    JsonStatus list_of(const std::function<JsonStatus(JsonReader&, size_t)>& element);

    std::string_view text_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    bool with_paths_ = true;
    std::vector<Segment> path_;
};

// Rendering helpers shared with the writers of answers.
// A float in its shortest round-trip form, with ".0" on integral values and exponent form outside
// 1e-5 <= |v| < 1e16 ("1e-7", "1.5e16").
std::string format_f64(double v);
// A text in double quotes with the escapes of a debug rendering ("a\"b\n").
std::string debug_quoted(std::string_view text);

}  // namespace vorn::core
