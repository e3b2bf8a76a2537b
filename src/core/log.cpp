#include "core/log.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace vorn::log {
namespace {

struct Directive {
    std::string target;  // empty: every target
    int level;           // 0 = off
};

struct State {
    std::mutex mu;
    std::vector<Directive> directives{{"", static_cast<int>(Level::Error)}};
    bool color = true;
    std::vector<Record>* capture = nullptr;
};

State& state() {
    static State s;
    return s;
}

std::atomic<bool> g_capturing{false};

std::optional<int> parse_level(std::string_view s) {
    std::string l;
    for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (l == "off" || l == "0") return 0;
    if (l == "error" || l == "1") return 1;
    if (l == "warn" || l == "2") return 2;
    if (l == "info" || l == "3") return 3;
    if (l == "debug" || l == "4") return 4;
    if (l == "trace" || l == "5") return 5;
    return std::nullopt;
}

// A target matches a directive's target when it equals it or starts with it followed by "::".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?????";
}

bool filter_allows(const std::vector<Directive>& ds, std::string_view target, Level level) {
    // The most specific (longest) matching target wins.
    const Directive* best = nullptr;
    for (const auto& d : ds) {
        if (target_matches(target, d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    return best && static_cast<int>(level) <= best->level;
}

}  // namespace

void set_filter(std::string_view value) {
    std::vector<Directive> ds;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
        if (piece.empty()) continue;
        size_t eq = piece.rfind('=');
        std::optional<Directive> d;
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(piece)) d = Directive{"", *l};
            else d = Directive{std::string(piece), static_cast<int>(Level::Trace)};
        } else if (auto l = parse_level(piece.substr(eq + 1))) {
            d = Directive{std::string(piece.substr(0, eq)), *l};
        } else {
            std::fprintf(stderr, "ignoring `%.*s`: %s\n", static_cast<int>(piece.size()), piece.data(),
                         "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
                         "\"debug\", \"trace\", or a number 0-5");
        }
        if (d) ds.push_back(std::move(*d));
    }
    if (ds.empty()) ds.push_back({"", static_cast<int>(Level::Error)});
    std::lock_guard lk(state().mu);
    state().directives = std::move(ds);
}

void set_color(bool on) {
    std::lock_guard lk(state().mu);
    state().color = on;
}

void init_from_env() {
    const char* nc = std::getenv("NO_COLOR");
    set_color(!(nc && *nc));
    const char* f = std::getenv("VORN_LOG");
    set_filter(f ? f : "");
}

bool enabled(std::string_view target, Level level) {
    if (g_capturing.load(std::memory_order_relaxed)) return true;
    std::lock_guard lk(state().mu);
    return filter_allows(state().directives, target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (s.capture) s.capture->push_back(Record{level, std::string(target), std::string(message)});
    if (!filter_allows(s.directives, target, level)) return;
    auto now = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000,
                                   level_name(level), target, message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

namespace {
std::vector<Record> g_records;
}

Capture::Capture() {
    std::lock_guard lk(state().mu);
    if (state().capture) VORN_FATAL("log::Capture is already active");
    g_records.clear();
    state().capture = &g_records;
    g_capturing = true;
}

Capture::~Capture() {
    std::lock_guard lk(state().mu);
    state().capture = nullptr;
    g_capturing = false;
}

std::vector<Record> Capture::records() const {
    std::lock_guard lk(state().mu);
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
