/*
 * Reads JSON text by recursive descent from one position that only moves forward. Callers ask for
 * the kind of value they expect; a reader looks at the next non-blank character, then consumes the
 * value or builds a fault from the current position and path. Lists and records open with enter,
 * ask next_element or next_key whether more follows, and lower the depth again at the closing
 * bracket. Path and depth are restored only on success, so a reader that has returned a fault must
 * not be used further.
 */
#include "core/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/codec.h"
#include "core/error.h"

namespace vorn::core {
namespace {

// The text reported depends on what was due when the input ran out: inside a list it is the list
// text before a comma and the value text after one.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

// JSON allows only these four as blanks; isspace would also let vertical tabs and form feeds
// through.
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point in one to four bytes by its size; 0x20AC becomes E2 82 AC. Surrogates are
// not refused here, so escape has to combine or reject them first.
void push_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Characters a debug rendering shows as \u{..}: controls, format characters, separators and the
// common combining marks.
bool needs_unicode_escape(uint32_t cp) {
    // Zero, tab, line feed and carriage return fall in the first range too, but debug_quoted
    // handles them before it asks.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string format_f64(double v) {
    // The digit logic below needs a finite, nonzero value, so the other cases are answered first.
    // Only NaN differs from itself, and signbit is needed because -0.0 compares equal to 0.
    if (!std::isfinite(v)) return v != v ? "NaN" : (v > 0 ? "inf" : "-inf");
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    // That is at most 24 characters, so the buffer is large enough.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars accepts a minus sign but no plus, and to_chars writes one, as in 1.5e+16, so a
    // plus is stepped over.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    const int len = static_cast<int>(digits.size());
    const int kk = exp + 1;  // digits before the decimal point
    // The value is 0.digits times ten to the power kk. A positive k counts the zeros to append, a
    // negative one the digits after the point: 12.5 has digits 125, kk 2 and k -1.
    const int k = kk - len;
    if (k >= 0 && kk <= 16) {
        // Integral values: 100 has digits 1, kk 3 and k 2, giving 100.0. The limit of 16 sends
        // 1e16, whose kk is 17, to exponent form.
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00001 has kk -4 and gets four zeros after the point; 0.000001 has kk -5 and becomes
        // 1e-6 below.
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else if (len == 1) {
        // A single digit takes no point: 1e16, but 1.5e16 in the branch after this one.
        out += digits;
        out += 'e' + std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e' + std::to_string(kk - 1);
    }
    return out;
}

// Decodes one UTF-8 sequence at a time so that the escape test sees whole code points. The bytes
// are not validated, so the text should be well-formed already, as the result of string_body(true)
// is. Single quotes stay as they are, since the text stands in double quotes.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = b;
        size_t n = 1;
        // The tests are lower bounds only, so the longest form must come first. The check on i
        // keeps the reads inside the text, and the masks also drop the sign bits of a negative
        // char.
        if (b >= 0xF0 && i + 3 < s.size()) {
            cp = (b & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
            n = 4;
        } else if (b >= 0xE0 && i + 2 < s.size()) {
            cp = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
            n = 3;
        } else if (b >= 0xC0 && i + 1 < s.size()) {
            cp = (b & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
            n = 2;
        }
        switch (cp) {
            case 0:
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                // Printable characters are copied as their own n bytes, not encoded again.
                if (needs_unicode_escape(cp))
                    out += fmt::format("\\u{{{:x}}}", cp);
                else
                    out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

// ---- positions and faults ----

JsonFault JsonReader::fault(bool syntax, std::string_view message, size_t at) const {
    // A peek at the end of the text asks for one position too many; cutting it back gives the
    // column of the last character.
    at = std::min(at, text_.size());
    const std::string_view before = text_.substr(0, at);
    const size_t nl = before.rfind('\n');
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const size_t line =
        1 + static_cast<size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    std::string text;
    // The separator is empty only before the first segment, and an index ignores it, which gives
    // forms such as instructions[0].data[2].
    const char* sep = "";
    for (const auto& seg : with_paths_ ? path_ : std::vector<Segment>{}) {
        if (seg.is_index) {
            text += fmt::format("[{}]", seg.index);
        } else {
            text += sep;
            text += seg.key;
        }
        sep = ".";
    }
    if (with_paths_ && !path_.empty()) text += ": ";
    text += message;
    text += fmt::format(" at line {} column {}", line, at - line_start);
    return JsonFault{syntax, std::move(text)};
}

JsonFault JsonReader::syntax_at_peek(std::string_view m) const {
    // For a character looked at but not consumed: the added one makes the column its own.
    return fault(true, m, pos_ + 1);
}
JsonFault JsonReader::syntax_here(std::string_view m) const {
    // For a character already consumed: pos_ stands just after it, so no correction is needed.
    return fault(true, m, pos_);
}
JsonFault JsonReader::data_here(std::string_view m) const {
    // Callers consume the offending scalar first, so that the column is that of its last
    // character.
    return fault(false, m, pos_);
}

std::optional<char> JsonReader::peek_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    // Blanks are consumed but the character found is not, so a repeated call gives the same
    // answer. After a non-empty result text_[pos_] can be read without a bounds check.
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
}

// ---- scalars ----

JsonStatus JsonReader::ident(std::string_view rest) {
    // The caller has consumed the first letter. Each character is consumed before it is compared,
    // so nulx is reported at the x. What follows the word is left to the next read.
    for (char want : rest) {
        if (pos_ == text_.size()) return std::unexpected(syntax_here(kEofValue));
        if (text_[pos_++] != want) return std::unexpected(syntax_here("expected ident"));
    }
    return {};
}

bool JsonReader::null_ahead() {
    return peek_ws() == 'n';
}

JsonStatus JsonReader::null_literal() {
    // The first character is consumed unchecked, so null_ahead must have returned true just
    // before.
    eat();
    return ident("ull");
}

JsonResult<JsonReader::Number> JsonReader::number(bool skipping) {
    // pos_ must stand on a minus sign or a digit. The grammar is walked by hand because from_chars
    // also accepts forms that JSON forbids, such as 01 and a bare 1. with no digit after the
    // point.
    const size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        eat();
    }
    if (pos_ == text_.size()) return std::unexpected(syntax_here(skipping ? "invalid number" : kEofValue));
    const char first = text_[pos_++];
    uint64_t value = 0;
    bool overflow = false;
    if (first == '0') {
        // A leading zero must stand alone, so 01 is refused at the 1.
        if (pos_ < text_.size() && is_digit(text_[pos_]))
            return std::unexpected(syntax_at_peek("invalid number"));
    } else if (first >= '1' && first <= '9') {
        value = static_cast<uint64_t>(first - '0');
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            const auto d = static_cast<uint64_t>(text_[pos_++] - '0');
            // Tests whether value * 10 + d fits without computing it. At the last digit of
            // 18446744073709551616 the limit is 1844674407370955160 and value is one more, so
            // overflow is set.
            if (value > (std::numeric_limits<uint64_t>::max() - d) / 10)
                overflow = true;
            else
                value = value * 10 + d;
        }
    } else {
        return std::unexpected(syntax_here("invalid number"));
    }
    // An integer too large for 64 bits is read again from its text as a double, so value is not
    // used after an overflow.
    bool is_float = overflow;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        eat();
        bool digit = false;
        while (pos_ < text_.size() && is_digit(text_[pos_])) eat(), digit = true;
        if (!digit)
            return std::unexpected(
                syntax_at_peek(pos_ < text_.size() || skipping ? "invalid number" : kEofValue));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        eat();
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) eat();
        if (pos_ == text_.size() || !is_digit(text_[pos_])) {
            // The offending character is consumed so that the fault falls on it; at the end of the
            // text there is none to consume.
            if (pos_ < text_.size()) eat();
            return std::unexpected(syntax_here("invalid number"));
        }
        while (pos_ < text_.size() && is_digit(text_[pos_])) eat();
    }
    Number n{Number::Unsigned};
    // A skipped number is checked for form only: 1e999 passes here, while reading it as a value
    // gives a range fault.
    if (skipping) return n;
    if (!is_float) {
        if (!negative) {
            n.u = value;
        } else if (value == 0) {
            // Integers have no negative zero, so -0 becomes a double to keep its sign, and u64
            // then refuses it as a floating point.
            n.kind = Number::Float;
            n.f = -0.0;
        } else if (value <= uint64_t{1} << 63) {
            n.kind = Number::Negative;
            // 2^63 does not fit a positive int64_t, so it cannot be cast and negated like the
            // smaller values.
            n.i = value == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                             : -static_cast<int64_t>(value);
        } else {
            n.kind = Number::Float;
            n.f = -static_cast<double>(value);
        }
        return n;
    }
    n.kind = Number::Float;
    const std::string_view lexeme = text_.substr(start, pos_ - start);
    // The value is left unmodified when it is out of range, so the block below has to set n.f or
    // return a fault.
    auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n.f);
    if (ec == std::errc::result_out_of_range) {
        // Out of range either way: tell an overflow from an underflow by the decimal magnitude.
        std::string_view body = lexeme.substr(negative ? 1 : 0);
        const size_t e_at = body.find_first_of("eE");
        std::string_view mantissa = body.substr(0, e_at);
        long exp = 0;
        if (e_at != std::string_view::npos) {
            std::string_view e = body.substr(e_at + 1);
            const bool neg_exp = e.starts_with('-');
            if (e.starts_with('+') || e.starts_with('-')) e.remove_prefix(1);
            // The cap stops a long run of exponent digits from overflowing and still lies far
            // outside the range of a double.
            for (char c : e) exp = std::min(exp * 10 + (c - '0'), 100000L);
            if (neg_exp) exp = -exp;
        }
        const size_t dot = mantissa.find('.');
        std::string_view int_part = mantissa.substr(0, dot);
        long magnitude;
        // The magnitude is the power of ten just above the mantissa: 123.4 gives 3 and 0.001 gives
        // -2. Leading zeros do not count.
        if (int_part.find_first_not_of('0') != std::string_view::npos) {
            magnitude = static_cast<long>(int_part.size() - int_part.find_first_not_of('0'));
        } else {
            std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
            const size_t nz = frac.find_first_not_of('0');
            magnitude = nz == std::string_view::npos ? -100000L : -static_cast<long>(nz);
        }
        // 1e400 gives 1 + 400, an overflow and so a fault. 1e-400 gives 1 - 400, an underflow,
        // which is read as zero with its sign kept.
        if (magnitude + exp > 0) return std::unexpected(syntax_here("number out of range"));
        n.f = negative ? -0.0 : 0.0;
    }
    return n;
}

std::string JsonReader::unexpected_text(const Number& n) const {
    switch (n.kind) {
        case Number::Unsigned:
            return fmt::format("integer `{}`", n.u);
        case Number::Negative:
            return fmt::format("integer `{}`", n.i);
        case Number::Float:
            break;
    }
    // format_f64 keeps the .0 of integral values, so 1.0 does not look like an integer in the
    // message.
    return fmt::format("floating point `{}`", format_f64(n.f));
}

JsonResult<uint16_t> JsonReader::hex_escape() {
    // pos_ is at most the text's size, so the unsigned difference cannot wrap. With too few
    // characters left the fault is placed at the end of the text.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return std::unexpected(syntax_here(kEofString));
    }
    int v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_value(text_[pos_ + static_cast<size_t>(i)]);
        // A bad digit does not stop the loop: all four characters are consumed, so the fault falls
        // on the fourth.
        if (d < 0) ok = false;
        v = v << 4 | (d < 0 ? 0 : d);
    }
    pos_ += 4;
    if (!ok) return std::unexpected(syntax_here("invalid escape"));
    return static_cast<uint16_t>(v);
}

// After a backslash; `validate` off (a skipped string) accepts unpaired surrogates.
JsonStatus JsonReader::escape(std::string& out, bool validate) {
    if (pos_ == text_.size()) return std::unexpected(syntax_here(kEofString));
    const char c = text_[pos_++];
    switch (c) {
        case '"':
            out.push_back('"');
            return {};
        case '\\':
            out.push_back('\\');
            return {};
        case '/':
            out.push_back('/');
            return {};
        case 'b':
            out.push_back('\b');
            return {};
        case 'f':
            out.push_back('\f');
            return {};
        case 'n':
            out.push_back('\n');
            return {};
        case 'r':
            out.push_back('\r');
            return {};
        case 't':
            out.push_back('\t');
            return {};
        case 'u':
            break;
        default:
            return std::unexpected(syntax_here("invalid escape"));
    }
    // The four digits are checked in skipped strings too.
    auto n = hex_escape();
    if (!n) return std::unexpected(n.error());
    if (!validate) return {};  // skipped: the text itself is not kept
    if (*n >= 0xDC00 && *n <= 0xDFFF)
        return std::unexpected(syntax_here("lone leading surrogate in hex escape"));
    // Outside the surrogate range the four digits are a whole code point by themselves.
    if (*n < 0xD800 || *n > 0xDBFF) {
        push_utf8(out, *n);
        return {};
    }
    // The high half of a pair must be followed at once by a second escape of the same kind.
    for (char want : {'\\', 'u'}) {
        if (pos_ == text_.size()) return std::unexpected(syntax_here(kEofString));
        if (text_[pos_++] != want) return std::unexpected(syntax_here("unexpected end of hex escape"));
    }
    auto n2 = hex_escape();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF)
        return std::unexpected(syntax_here("lone leading surrogate in hex escape"));
    // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200, which is 0xF600, and
    // adding 0x10000 gives U+1F600.
    push_utf8(out,
              0x10000 + ((static_cast<uint32_t>(*n) - 0xD800) << 10 | (static_cast<uint32_t>(*n2) - 0xDC00)));
    return {};
}

// After the opening quote.
JsonResult<std::string> JsonReader::string_body(bool validate) {
    std::string out;
    for (;;) {
        const size_t run = pos_;
        // Ordinary bytes are taken in runs. The cast keeps bytes from 0x80 up from comparing as
        // negative where char is signed, so UTF-8 text is not mistaken for control characters.
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20)
            ++pos_;
        if (validate) out.append(text_.substr(run, pos_ - run));
        if (pos_ == text_.size()) return std::unexpected(syntax_here(kEofString));
        const char c = text_[pos_++];
        if (c == '"') break;
        if (c == '\\') {
            auto st = escape(out, validate);
            if (!st) return std::unexpected(st.error());
            continue;
        }
        return std::unexpected(
            syntax_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Checked once over the decoded text, so the fault falls on the closing quote. With validate
    // off the raw runs were not copied either, and the returned text must not be used.
    if (validate && !utf8_error(out).empty())
        return std::unexpected(syntax_here("invalid unicode code point"));
    return out;
}

// At a value that is not of the expected kind (whitespace already skipped, not at the end).
JsonFault JsonReader::invalid_type(std::string_view expected) {
    // A scalar is read to its end so that the fault can show its value; if it is malformed, its
    // own fault is returned instead. Lists and objects are not read, so the position stays before
    // the bracket: a text of [1] where a u64 is expected gives column 0.
    std::string found;
    const char c = text_[pos_];
    if (c == 'n' || c == 't' || c == 'f') {
        eat();
        auto st = ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        if (!st) return st.error();
        found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == '-' || is_digit(c)) {
        auto n = number(false);
        if (!n) return n.error();
        found = unexpected_text(*n);
    } else if (c == '"') {
        eat();
        auto s = string_body(true);
        if (!s) return s.error();
        found = "string " + debug_quoted(*s);
    } else if (c == '[') {
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else {
        return syntax_at_peek("expected value");
    }
    return data_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// The number is read whole before its kind is judged. A negative integer is an invalid value; a
// number with a point or exponent, even 1.0, is an invalid type, and so is 18446744073709551616,
// which number turns into a double.
JsonResult<uint64_t> JsonReader::u64() {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type("u64"));
    auto n = VORN_TRY(number(false));
    if (n.kind == Number::Unsigned) return n.u;
    if (n.kind == Number::Negative)
        return std::unexpected(data_here(fmt::format("invalid value: {}, expected u64", unexpected_text(n))));
    return std::unexpected(data_here(fmt::format("invalid type: {}, expected u64", unexpected_text(n))));
}

// 256 and -1 are invalid values here, being integers outside the range, while 1.0 is an invalid
// type.
JsonResult<uint8_t> JsonReader::u8() {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type("u8"));
    auto n = VORN_TRY(number(false));
    if (n.kind == Number::Unsigned && n.u <= 255) return static_cast<uint8_t>(n.u);
    if (n.kind == Number::Float)
        return std::unexpected(data_here(fmt::format("invalid type: {}, expected u8", unexpected_text(n))));
    return std::unexpected(data_here(fmt::format("invalid value: {}, expected u8", unexpected_text(n))));
}

JsonResult<double> JsonReader::f64() {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type("f64"));
    auto n = VORN_TRY(number(false));
    // Integers are accepted as floats; above 2^53 the conversion may lose their lowest digits.
    if (n.kind == Number::Unsigned) return static_cast<double>(n.u);
    if (n.kind == Number::Negative) return static_cast<double>(n.i);
    return n.f;
}

JsonResult<bool> JsonReader::boolean() {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c == 't' || *c == 'f') {
        eat();
        // c is a copy, so it still tells the two words apart after the letter has been consumed.
        auto st = ident(*c == 't' ? "rue" : "alse");
        if (!st) return std::unexpected(st.error());
        return *c == 't';
    }
    return std::unexpected(invalid_type("a boolean"));
}

JsonResult<std::string> JsonReader::string() {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c != '"') return std::unexpected(invalid_type("a string"));
    eat();
    return string_body(true);
}

// ---- lists and objects ----

JsonStatus JsonReader::enter(char open) {
    (void)open;
    // The bracket is refused unread, so the fault falls on it: 128 nested brackets pass and the
    // 129th fails. A successful call must be matched by one lowering of depth_, in end_list for
    // lists and in the object loops themselves.
    if (depth_ + 1 > kMaxDepth) return std::unexpected(syntax_at_peek("recursion limit exceeded"));
    ++depth_;
    eat();
    return {};
}

JsonResult<bool> JsonReader::next_element(bool& first) {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofList));
    if (*c == ']') return false;
    // No comma is due before the first element. A stray one is left in place for the element's
    // reader, which finds no value there.
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') return std::unexpected(syntax_at_peek("expected `,` or `]`"));
    eat();
    // A comma promises a value, so the end of the text now counts as a missing value and a bracket
    // as a trailing comma.
    c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c == ']') return std::unexpected(syntax_at_peek("trailing comma"));
    return true;
}

JsonStatus JsonReader::end_list() {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofList));
    if (*c == ']') {
        eat();
        --depth_;
        return {};
    }
    // Reached when a fixed-length reader has filled its places and elements are left over. Reading
    // [1,2,3] into two bytes consumes the second comma and reports trailing characters at the 3,
    // column 6.
    if (*c == ',') {
        eat();
        if (peek_ws() == ']') return std::unexpected(syntax_at_peek("trailing comma"));
    }
    return std::unexpected(syntax_at_peek("trailing characters"));
}

// An empty optional means the object has ended, which keeps that case apart from the valid key of
// no characters. first is the caller's flag, used as in next_element.
JsonResult<std::optional<std::string>> JsonReader::next_key(bool& first, bool validate) {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofObject));
    if (*c == '}') return std::optional<std::string>{};
    if (first) {
        first = false;
    } else {
        if (*c != ',') return std::unexpected(syntax_at_peek("expected `,` or `}`"));
        eat();
        c = peek_ws();
    }
    // Only a comma can lead to an empty c or a closing brace here; for a first key both were
    // handled above.
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c == '}') return std::unexpected(syntax_at_peek("trailing comma"));
    if (*c != '"') return std::unexpected(syntax_at_peek("key must be a string"));
    eat();
    auto key = string_body(validate);
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
}

JsonStatus JsonReader::colon() {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofObject));
    if (*c != ':') return std::unexpected(syntax_at_peek("expected `:`"));
    eat();
    return {};
}

JsonStatus JsonReader::list_of(const std::function<JsonStatus(JsonReader&, size_t)>& element) {
    bool first = true;
    for (size_t i = 0;; ++i) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // The index is on the path only while its element is read, so faults about commas and the
        // closing bracket carry the path of the list itself.
        path_.push_back(Segment{{}, i, true});
        auto st = element(*this, i);
        if (!st) return st;
        path_.pop_back();
    }
    return end_list();
}

JsonStatus JsonReader::list(const std::function<JsonStatus(JsonReader&, size_t)>& element) {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c != '[') return std::unexpected(invalid_type("a sequence"));
    // list_of expects the bracket to be consumed and counted already; its end_list lowers the
    // depth again.
    VORN_CHECK(enter('['));
    return list_of(element);
}

JsonResult<std::vector<uint8_t>> JsonReader::byte_vector() {
    // Grows one element at a time, and a fault in an element discards what was gathered.
    std::vector<uint8_t> out;
    auto st = list([&](JsonReader& r, size_t) -> JsonStatus {
        auto b = r.u8();
        if (!b) return std::unexpected(b.error());
        out.push_back(*b);
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
}

// out is filled in place, so after a fault it may hold some new bytes. Too few elements is a data
// fault, such as invalid length 2, expected an array of length 32; too many is a syntax fault from
// end_list.
JsonStatus JsonReader::byte_array(std::span<uint8_t> out, std::string_view expected) {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c != '[') return std::unexpected(invalid_type(expected));
    VORN_CHECK(enter('['));
    bool first = true;
    for (size_t i = 0; i < out.size(); ++i) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
            eat();  // the ']' ends the value; the fault is reported after it
            return std::unexpected(data_here(fmt::format("invalid length {}, expected {}", i, expected)));
        }
        path_.push_back(Segment{{}, i, true});
        auto b = u8();
        if (!b) return std::unexpected(b.error());
        path_.pop_back();
        out[i] = *b;
    }
    return end_list();
}

// The first character picks the form. Both forms call the same read closures, so a closure must
// consume exactly one value.
JsonStatus JsonReader::record(std::string_view name, std::span<JsonField> fields) {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    if (*c == '{') return record_object(name, fields);
    if (*c == '[') return record_array(name, fields);
    return std::unexpected(invalid_type(fmt::format("struct {}", name)));
}

JsonStatus JsonReader::record_object(std::string_view, std::span<JsonField> fields) {
    VORN_CHECK(enter('{'));
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    for (;;) {
        auto key = next_key(first, true);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const std::string& k = **key;
        // An idx equal to fields.size() stands for an unknown key. Such keys are skipped and not
        // tracked, so they may repeat.
        size_t idx = fields.size();
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == k) idx = i;
        // Tested before the key joins the path, so the fault carries the record's path and falls
        // on the closing quote of the repeated key.
        if (idx < fields.size() && seen[idx])
            return std::unexpected(data_here(fmt::format("duplicate field `{}`", fields[idx].name)));
        // Unknown keys are pushed too, so a malformed value is reported under its key even when it
        // is only skipped.
        path_.push_back(Segment{k, 0, false});
        VORN_CHECK(colon());
        if (idx < fields.size()) {
            VORN_CHECK(fields[idx].read(*this));
            seen[idx] = true;
        } else {
            VORN_CHECK(skip_value());
        }
        path_.pop_back();
    }
    eat();  // '}'
    --depth_;
    // Runs after the brace is consumed, so the fault falls at the object's end and names the first
    // missing field in the order of fields. An optional field left out gets no call to read.
    for (size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && !fields[i].optional_in_object)
            return std::unexpected(data_here(fmt::format("missing field `{}`", fields[i].name)));
    return {};
}

// Elements are matched to fields by position, so reordering the fields changes which texts are
// accepted.
JsonStatus JsonReader::record_array(std::string_view name, std::span<JsonField> fields) {
    VORN_CHECK(enter('['));
    bool first = true;
    bool ended = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!ended) {
            auto more = next_element(first);
            if (!more) return std::unexpected(more.error());
            ended = !*more;
        }
        if (ended) {
            // After the list has ended, the remaining fields must all be optional here, and their
            // read is not called. If the second of three fields is required, a list of one element
            // gives invalid length 1.
            if (fields[i].optional_in_array) continue;
            eat();  // ']'
            return std::unexpected(data_here(fmt::format(
                "invalid length {}, expected struct {} with {} elements", i, name, fields.size())));
        }
        // In this form the path shows the index, not the field's name.
        path_.push_back(Segment{{}, i, true});
        VORN_CHECK(fields[i].read(*this));
        path_.pop_back();
    }
    return end_list();
}

// Nested values are skipped by recursion, which enter keeps bounded. Nothing is added to the path,
// so a fault deep inside carries the path of the outermost skipped value.
JsonStatus JsonReader::skip_value() {
    auto c = peek_ws();
    if (!c) return std::unexpected(syntax_at_peek(kEofValue));
    switch (*c) {
        case 'n':
            eat();
            return ident("ull");
        case 't':
            eat();
            return ident("rue");
        case 'f':
            eat();
            return ident("alse");
        case '"': {
            eat();
            auto s = string_body(false);
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case '[': {
            VORN_CHECK(enter('['));
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                VORN_CHECK(skip_value());
            }
            return end_list();
        }
        case '{': {
            VORN_CHECK(enter('{'));
            bool first = true;
            for (;;) {
                auto key = next_key(first, false);
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                VORN_CHECK(colon());
                VORN_CHECK(skip_value());
            }
            // next_key left the brace in place, and end_list serves lists only, so the brace and
            // the depth are settled here.
            eat();
            --depth_;
            return {};
        }
        default:
            break;
    }
    if (*c == '-' || is_digit(*c)) {
        auto n = number(true);
        if (!n) return std::unexpected(n.error());
        return {};
    }
    return std::unexpected(syntax_at_peek("expected value"));
}

JsonStatus JsonReader::finish() {
    // Tests whether a character was found, not its value, so a zero byte also counts as trailing.
    // Values are read without a look at what follows them, so without this call 1 x would pass as
    // 1.
    if (peek_ws()) return std::unexpected(syntax_at_peek("trailing characters"));
    return {};
}

}  // namespace vorn::core
