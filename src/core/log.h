#pragma once
// The one logging facade of the node. Every line has a target (the module path of the code that
// speaks, e.g. "vorn_p2p", "vorn_vm::programs", "vorn_node") and a level; the message text starts
// with its bracketed tag ("[VornDB] ...") where the system fixes one.
//
// Configuration is read once at start (`init_from_env`) and fixed afterwards. Each event is written
// as one whole line, so lines of different threads never mix. Tests can capture lines with
// `Capture`, which sees every event whatever the filter says.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view core = "vorn_core";
inline constexpr std::string_view crypto = "vorn_crypto";
inline constexpr std::string_view vm = "vorn_vm";
inline constexpr std::string_view programs = "vorn_vm::programs";
inline constexpr std::string_view state = "vorn_state";
inline constexpr std::string_view consensus = "vorn_consensus";
inline constexpr std::string_view p2p = "vorn_p2p";
inline constexpr std::string_view node = "vorn_node";
}  // namespace target

// Reads the filter variable (VORN_LOG) and NO_COLOR; reports bad directives on standard error.
void init_from_env();
// Sets the filter from a directive list as the variable would (for tests and tools).
void set_filter(std::string_view directives);
void set_color(bool on);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Error, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Trace, t, f, std::forward<A>(a)...); }

// Escapes control characters (and backslashes) of outside text before it is logged.
std::string escape(std::string_view text);

struct Record {
    Level level;
    std::string target;
    std::string message;
};

// While alive, every event (enabled or not) is also appended to `records()`. One at a time.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Record> records() const;
    bool contains(std::string_view message_part) const;
    bool contains(Level level, std::string_view message_part) const;
};

}  // namespace vorn::log
