#pragma once
// The one logging facade of the node. Every line has a target (the module path of the code that
// speaks, e.g. "vorn_p2p", "vorn_vm::programs", "vorn_node") and a level; the message text starts
// with its bracketed tag ("[VornDB] ...") where the system fixes one.
//
// Configuration is read once at start (`init_from_env`) and fixed afterwards. Each event is written
// to standard output as one whole line, so lines of different threads never mix:
//
//     2026-01-02T03:04:05.123456Z  INFO vorn_node: [MPC] Setup file: data/zk_trusted_setup.bin
//
// (UTC time with six fractional digits, the level right-aligned in five columns, the target, ": ",
// the message). `enabled` takes no lock: the filter in force is an immutable snapshot that is read
// with one atomic load. Tests can capture lines with `Capture`, which sees every event whatever the
// filter says.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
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

// The name of the environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "VORN_LOG";

// A parsed filter: comma-separated directives, each "level", "target" (every level of that
// target) or "target=level". Levels are off, error, warn, info, debug, trace (any case) or 0..5.
// A directive's target covers that module and its sub-modules ("vorn_vm" covers
// "vorn_vm::programs" but not "vorn_vmx"); the directive with the longest covering target decides,
// a bare level covers every target, and a target that no directive covers is off. A list without
// any valid directive enables ERROR for every target.
class Filter {
  public:
    // Parses `directives`; each piece that does not parse is skipped and, when `complaints` is
    // given, described there as "ignoring `{piece}`: {reason}".
    static Filter parse(std::string_view directives, std::vector<std::string>* complaints = nullptr);

    bool enabled(std::string_view target, Level level) const;

  private:
    struct Directive {
        std::string target;  // empty: every target
        int level;           // 0 = off
    };
    std::vector<Directive> directives_;  // longest target first
    int max_level_ = 0;
};

// Reads VORN_LOG and NO_COLOR and installs the result; reports bad directives on standard error.
// Colours are on unless NO_COLOR holds a non-empty value that is valid UTF-8.
void init_from_env();
// Installs the filter that `directives` describes, as the variable would (bad pieces are reported
// on standard error).
void set_filter(std::string_view directives);
void set_color(bool on);
// Sends lines to `out` instead of standard output (tests). `out` must outlive every later event.
void set_output(std::FILE* out);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);
// Writes out at once the lines still waiting in the output's buffer (they go out within a few
// milliseconds anyway); for paths that end the process without running its exit handlers.
void flush();

// One line without its line feed, exactly as it is written (colour codes aside).
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    event(Level::Error, t, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    event(Level::Warn, t, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    event(Level::Info, t, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    event(Level::Debug, t, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    event(Level::Trace, t, f, std::forward<A>(a)...);
}

// Escapes outside text before it is logged, so that it cannot start a line of its own or steer a
// terminal: backslashes, ASCII and C1 control characters, the line and paragraph separators and the
// bidirectional formatting characters become \u{hex} (or \n, \r, \t, \\), and each byte that is not
// part of well-formed UTF-8 becomes \x{hex}. Other text is kept as it is.
std::string escape(std::string_view text);

struct Record {
    Level level;
    std::string target;
    std::string message;
};

// Lines held back on the calling thread: an execution whose outcome is not known yet holds the lines
// it logs, and they are written only if that outcome stands.
//
// While a hold is open, every event of its thread whose target the hold covers (its target and the
// sub-modules, as a filter directive covers them) goes into it instead of out: the innermost open
// hold that covers the target takes it. Events are held as `write` gets them (an event the filter
// declines is not even formatted, unless a `Capture` is alive); the filter and the captures see them
// when they are written. `take` hands the held lines over, and `write_held` writes them, after the
// hold is closed, to the enclosing hold that covers them or out. Closing a hold drops what it still
// holds.
//
// A hold keeps at most kMaxHeldBytes of message text; past that its lines are dropped and one WARN
// line, held in their place, says so. Holds are closed on their own thread in the reverse order of
// opening (a hold never lives across a suspension of a coroutine).
class Hold {
  public:
    static constexpr size_t kMaxHeldBytes = 16 * 1024;

    // `target` must outlive the hold (one of the constants above).
    explicit Hold(std::string_view target);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // The lines held so far, in the order they were logged; the hold stays open and empty.
    std::vector<Record> take();

  private:
    friend void write(std::string_view target, Level level, std::string_view message);
    bool covers(std::string_view target) const;
    void keep(std::string_view target, Level level, std::string_view message);

    std::string_view target_;
    Hold* outer_;
    std::vector<Record> lines_;
    size_t bytes_ = 0;
    bool dropped_ = false;
};

// Writes `lines` in order, each as `write` does.
void write_held(const std::vector<Record>& lines);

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
