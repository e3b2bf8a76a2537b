#include "core/log.h"

#include <spdlog/details/console_globals.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/codec.h"
#include "core/error.h"

namespace vorn::log {
namespace {

constexpr std::string_view kLevelReason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", "
    "or a number 0-5";
constexpr std::string_view kDirectiveReason = "invalid filter directive";

std::optional<int> parse_level(std::string_view s) {
    if (s.empty()) return static_cast<int>(Level::Error);
    std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        if (digits.size() == 1 && digits[0] <= '5') return digits[0] - '0';
        return std::nullopt;
    }
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        const auto& n = names[i];
        if (s.size() == n.size() && std::equal(s.begin(), s.end(), n.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return i;
    }
    return std::nullopt;
}

// Module paths: word characters, "::" and "-" (and any non-ASCII letter).
std::optional<std::string_view> check_target(std::string_view t) {
    if (t.empty()) return kDirectiveReason;
    if (t.find_first_of("[]{}") != std::string_view::npos)
        return "invalid filter directive: span and field filters are not supported";
    for (unsigned char c : t) {
        if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-' || c >= 0x80)) return kDirectiveReason;
    }
    return std::nullopt;
}

// A target is covered by a directive's target when it equals it or continues it with "::".
bool covers(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view level_name(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?????";
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
    }
    return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::trace:
            return Level::Trace;
        default:
            return Level::Error;
    }
}

template <class Buffer>
void append_line(Buffer& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message, size_t* color_start, size_t* color_end) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    auto secs = us / 1000000;
    auto frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    // The date and time of day change once a second: each thread keeps the text of the last second
    // it wrote (a busy node writes many lines a second, and the C library's conversion takes a lock).
    struct SecondText {
        int64_t secs = INT64_MIN;
        fmt::basic_memory_buffer<char, 32> text;  // "YYYY-MM-DDTHH:MM:SS."
    };
    thread_local SecondText second;
    if (second.secs != secs) {
        const std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        gmtime_r(&t, &tm);
        second.text.clear();
        fmt::format_to(std::back_inserter(second.text), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        second.secs = secs;
    }
    out.append(std::string_view(second.text.data(), second.text.size()));
    char digits[8] = {'0', '0', '0', '0', '0', '0', 'Z', ' '};
    for (int i = 5; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    out.append(std::string_view(digits, sizeof digits));
    const std::string_view name = level_name(level);
    const size_t pad = name.find_first_not_of(' ');
    out.append(name.substr(0, pad));
    if (color_start) *color_start = out.size();
    out.append(name.substr(pad));
    if (color_end) *color_end = out.size();
    out.push_back(' ');
    out.append(target);
    out.append(std::string_view(": "));
    out.append(message);
}

// Formats the whole line; the sink colours the level name.
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        append_line(dest, msg.time, from_spdlog(msg.level),
                    std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()), &msg.color_range_start,
                    &msg.color_range_end);
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The console sinks share one process-wide mutex, so a line is written whole even while a test
// swaps the sink.
using ConsoleMutex = spdlog::details::console_mutex;

// How long a written line may wait in the stream's buffer before it is flushed.
constexpr auto kFlushEvery = std::chrono::milliseconds(20);

std::atomic<bool> g_unflushed{false};
std::atomic<std::FILE*> g_out{nullptr};

void flush_locked() {
    g_unflushed.store(false, std::memory_order_relaxed);
    if (std::FILE* out = g_out.load(std::memory_order_acquire)) std::fflush(out);
}

// Flushes what was written since the last flush, every kFlushEvery; runs for the life of the process.
void start_flusher() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(kFlushEvery);
                if (!g_unflushed.load(std::memory_order_relaxed)) continue;
                std::lock_guard lk(ConsoleMutex::mutex());
                flush_locked();
            }
        }).detach();
    });
}

// Writes each line whole, the level name coloured as the console sink of the logging library does,
// into the stream's buffer: one system call per line (a flush each) made the log the cost of a busy
// node's hottest paths. The buffer is flushed within kFlushEvery, when the sink is replaced, and by
// `flush` (the process's own stop paths call it).
class Sink final : public spdlog::sinks::sink {
  public:
    Sink(std::FILE* out, bool color) : out_(out), color_(color) {}

    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_.format(msg, line);
        std::lock_guard lk(ConsoleMutex::mutex());
        if (color_ && msg.color_range_end > msg.color_range_start) {
            put(line.data(), msg.color_range_start);
            put(level_color(msg.level));
            put(line.data() + msg.color_range_start, msg.color_range_end - msg.color_range_start);
            put(kReset);
            put(line.data() + msg.color_range_end, line.size() - msg.color_range_end);
        } else {
            put(line.data(), line.size());
        }
        g_unflushed.store(true, std::memory_order_relaxed);
    }
    void flush() override {
        std::lock_guard lk(ConsoleMutex::mutex());
        std::fflush(out_);
    }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    std::FILE* out() const { return out_; }

  private:
    static constexpr std::string_view kReset = "\033[m";
    // The library's console colours.
    static std::string_view level_color(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "\033[37m";
            case spdlog::level::debug:
                return "\033[36m";
            case spdlog::level::info:
                return "\033[32m";
            case spdlog::level::warn:
                return "\033[33m\033[1m";
            case spdlog::level::err:
                return "\033[31m\033[1m";
            case spdlog::level::critical:
                return "\033[1m\033[41m";
            default:
                return kReset;
        }
    }
    void put(const char* data, size_t n) { std::fwrite(data, 1, n, out_); }
    void put(std::string_view v) { put(v.data(), v.size()); }

    std::FILE* out_;
    bool color_;
    LineFormatter formatter_;
};

// Filters and sinks are replaced only at start and in tests; replaced ones are kept alive so that
// a reader holding the old pointer stays valid without any lock on the read path.
struct Config {
    std::mutex mu;
    std::vector<std::unique_ptr<const Filter>> filters;
    std::vector<std::unique_ptr<Sink>> sinks;
    std::FILE* out = stdout;
    bool color = true;
};

Config& config() {
    // Never destroyed: threads may still log while static objects are torn down at exit.
    static Config* c = new Config;
    return *c;
}

const Filter* default_filter() {
    static const Filter* f = new Filter(Filter::parse(""));
    return f;
}

std::atomic<const Filter*> g_filter{nullptr};
std::atomic<Sink*> g_sink{nullptr};
std::atomic<bool> g_capturing{false};

const Filter& current_filter() {
    const Filter* f = g_filter.load(std::memory_order_acquire);
    return f ? *f : *default_filter();
}

// Builds a sink for the current output and colour switch; `c.mu` is held.
Sink* install_sink_locked(Config& c) {
    auto sink = std::make_unique<Sink>(c.out, c.color);
    Sink* raw = sink.get();
    c.sinks.push_back(std::move(sink));
    {
        // What the old sink wrote goes out before anything of the new one.
        std::lock_guard lk(ConsoleMutex::mutex());
        flush_locked();
        g_out.store(raw->out(), std::memory_order_release);
    }
    g_sink.store(raw, std::memory_order_release);
    start_flusher();
    return raw;
}

Sink& current_sink() {
    if (Sink* s = g_sink.load(std::memory_order_acquire)) return *s;
    auto& c = config();
    std::lock_guard lk(c.mu);
    if (Sink* s = g_sink.load(std::memory_order_acquire)) return *s;
    return *install_sink_locked(c);
}

std::mutex g_capture_mu;
std::vector<Record>* g_capture = nullptr;

bool valid_utf8(const char* s) {
    return core::utf8_error(s).empty();
}

}  // namespace

Filter Filter::parse(std::string_view value, std::vector<std::string>* complaints) {
    Filter f;
    size_t start = 0;
    while (start <= value.size()) {
        const size_t comma = value.find(',', start);
        const size_t end = comma == std::string_view::npos ? value.size() : comma;
        const std::string_view piece = value.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;

        std::optional<Directive> d;
        std::optional<std::string_view> reason;
        const size_t eq = piece.rfind('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(piece)) {
                d = Directive{"", *l};
            } else if (!(reason = check_target(piece))) {
                d = Directive{std::string(piece), static_cast<int>(Level::Trace)};
            }
        } else {
            const auto l = parse_level(piece.substr(eq + 1));
            if (!l)
                reason = kLevelReason;
            else if (!(reason = check_target(piece.substr(0, eq))))
                d = Directive{std::string(piece.substr(0, eq)), *l};
        }
        if (!d) {
            if (complaints) complaints->push_back(fmt::format("ignoring `{}`: {}", piece, *reason));
            continue;
        }
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& x) { return x.target == d->target; });
        if (same != f.directives_.end())
            *same = std::move(*d);
        else
            f.directives_.push_back(std::move(*d));
    }
    if (f.directives_.empty()) f.directives_.push_back({"", static_cast<int>(Level::Error)});
    std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
    return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
    const int l = static_cast<int>(level);
    if (l > max_level_) return false;
    for (const auto& d : directives_) {
        if (covers(d.target, target)) return l <= d.level;
    }
    return false;
}

void set_filter(std::string_view value) {
    std::vector<std::string> complaints;
    auto f = std::make_unique<const Filter>(Filter::parse(value, &complaints));
    for (const auto& c : complaints) std::fprintf(stderr, "%s\n", c.c_str());
    std::fflush(stderr);
    auto& c = config();
    std::lock_guard lk(c.mu);
    g_filter.store(f.get(), std::memory_order_release);
    c.filters.push_back(std::move(f));
}

void set_color(bool on) {
    auto& c = config();
    std::lock_guard lk(c.mu);
    c.color = on;
    install_sink_locked(c);
}

void set_output(std::FILE* out) {
    auto& c = config();
    std::lock_guard lk(c.mu);
    c.out = out;
    install_sink_locked(c);
}

void init_from_env() {
    // A value that is not valid text leaves colours on and counts as an empty filter.
    const char* nc = std::getenv("NO_COLOR");
    set_color(!(nc && *nc && valid_utf8(nc)));
    const char* f = std::getenv(kFilterVariable);
    set_filter(f && valid_utf8(f) ? f : "");
}

bool enabled(std::string_view target, Level level) {
    if (g_capturing.load(std::memory_order_relaxed)) return true;
    return current_filter().enabled(target, level);
}

void flush() {
    std::lock_guard lk(ConsoleMutex::mutex());
    flush_locked();
}

namespace {
// The innermost open hold of this thread; each hold links to the one it was opened in.
thread_local Hold* t_innermost_hold = nullptr;
}  // namespace

Hold::Hold(std::string_view target) : target_(target), outer_(t_innermost_hold) {
    t_innermost_hold = this;
}

Hold::~Hold() {
    if (t_innermost_hold != this) VORN_FATAL("log::Hold closed out of order");
    t_innermost_hold = outer_;
}

std::vector<Record> Hold::take() {
    bytes_ = 0;
    dropped_ = false;
    return std::exchange(lines_, {});
}

bool Hold::covers(std::string_view target) const {
    return log::covers(target_, target);
}

void Hold::keep(std::string_view target, Level level, std::string_view message) {
    if (message.size() <= kMaxHeldBytes - bytes_) {
        bytes_ += message.size();
        lines_.push_back(Record{level, std::string(target), std::string(message)});
    } else if (!dropped_) {
        dropped_ = true;
        lines_.push_back(
            Record{Level::Warn, std::string(target_),
                   fmt::format("[Log] Lines past {} bytes held back were dropped", kMaxHeldBytes)});
    }
}

void write_held(const std::vector<Record>& lines) {
    for (const Record& r : lines) write(r.target, r.level, r.message);
}

void write(std::string_view target, Level level, std::string_view message) {
    for (Hold* hold = t_innermost_hold; hold != nullptr; hold = hold->outer_) {
        if (hold->covers(target)) {
            hold->keep(target, level, message);
            return;
        }
    }
    if (g_capturing.load(std::memory_order_relaxed)) {
        std::lock_guard lk(g_capture_mu);
        if (g_capture) g_capture->push_back(Record{level, std::string(target), std::string(message)});
    }
    if (!current_filter().enabled(target, level)) return;
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    current_sink().log(msg);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
    fmt::memory_buffer out;
    append_line(out, time, level, target, message, nullptr, nullptr);
    return fmt::to_string(out);
}

namespace {

// The code point of the well-formed UTF-8 sequence at the start of `s` and its length; none for a
// byte that starts no well-formed sequence (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, cut short).
std::optional<std::pair<uint32_t, size_t>> utf8_at(std::string_view s) {
    struct Form {
        unsigned char first, last;  // range of the lead byte
        size_t len;
        unsigned char lead_bits;
        uint32_t min;  // smallest code point of this length (shorter forms are overlong)
    };
    static constexpr Form kForms[] = {
        {0xC2, 0xDF, 2, 0x1F, 0x80}, {0xE0, 0xEF, 3, 0x0F, 0x800}, {0xF0, 0xF4, 4, 0x07, 0x10000}};
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    for (const Form& f : kForms) {
        if (byte(0) < f.first || byte(0) > f.last) continue;
        if (s.size() < f.len) return std::nullopt;
        uint32_t cp = byte(0) & f.lead_bits;
        for (size_t i = 1; i < f.len; ++i) {
            if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (byte(i) & 0x3F);
        }
        if (cp < f.min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        return std::pair{cp, f.len};
    }
    return std::nullopt;
}

// Code points that a terminal acts on or that break or reorder a line: C1 controls, the line and
// paragraph separators and the bidirectional formatting characters.
bool unprintable(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const auto seq = utf8_at(text.substr(i));
        if (!seq) {
            out += fmt::format("\\x{{{:02x}}}", c);
            ++i;
        } else if (unprintable(seq->first)) {
            out += fmt::format("\\u{{{:x}}}", seq->first);
            i += seq->second;
        } else {
            out.append(text.substr(i, seq->second));
            i += seq->second;
        }
    }
    return out;
}

namespace {
std::vector<Record> g_records;
}

Capture::Capture() {
    std::lock_guard lk(g_capture_mu);
    if (g_capture) VORN_FATAL("log::Capture is already active");
    g_records.clear();
    g_capture = &g_records;
    g_capturing = true;
}

Capture::~Capture() {
    std::lock_guard lk(g_capture_mu);
    g_capture = nullptr;
    g_capturing = false;
}

std::vector<Record> Capture::records() const {
    std::lock_guard lk(g_capture_mu);
    return g_records;
}

bool Capture::contains(std::string_view part) const {
    for (const auto& r : records())
        if (r.message.find(part) != std::string::npos) return true;
    return false;
}

bool Capture::contains(Level level, std::string_view part) const {
    for (const auto& r : records())
        if (r.level == level && r.message.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace vorn::log
