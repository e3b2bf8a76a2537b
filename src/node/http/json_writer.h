#pragma once
// Compact JSON text for the answers of the API: no whitespace between tokens; unsigned integers in
// decimal; floats in their shortest round-trip form with a fraction on integral values and null
// when not finite; byte vectors and fixed byte arrays as arrays of decimal numbers; strings with
// the JSON escapes (quote, backslash, \b \f \n \r \t, other control characters as \u00XX).

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace vorn::node::http::json {

std::string string(std::string_view text);
std::string number(uint64_t v);
std::string number(double v);  // "null" when not finite
std::string boolean(bool v);
std::string bytes(std::span<const uint8_t> v);

// An object built as a generic value: whatever the order of `set`, its keys are written in
// ascending byte order; setting a key again replaces its value.
class Object {
  public:
    Object& set(std::string key, std::string raw_json);
    std::string str() const;

  private:
    std::map<std::string, std::string> members_;
};

}  // namespace vorn::node::http::json
