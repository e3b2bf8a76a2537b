/*
 * Checks the logging code from its pure parts up to its threads. Line formatting, filter parsing
 * and escaping are tested by comparing results with expected values, most of them in tables. The
 * written output is tested by pointing the log at a temporary file or a pipe and reading back what
 * arrived. Filter, colour and output are set through free functions and outlast a single test, so
 * the file fixture and the pipe test put them back before closing their stream. Capture and Hold
 * objects act for as long as they are in scope, so the block structure of those tests is part of
 * what they check.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::log {
namespace {

using namespace std::chrono;

// Compared as part of whole complaint strings, so a change to the parser's wording, even in a
// quote or a space, has to be made here too.
constexpr std::string_view kLevelReason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", "
    "or a number 0-5";

// Levels are right-aligned to five characters, which is why WARN and INFO have two spaces before
// them, and the fraction always has six digits. The 1969 row lies half a second before the epoch:
// its second must be rounded down to 23:59:59 with .500000 left over, where rounding towards zero
// would land in 1970 with a negative fraction.
TEST(Log, LineFormatIsFixed) {
    const auto t = sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 123456us;
    const auto whole = sys_days{1999y / 12 / 31} + 23h + 59min + 59s;
    struct Case {
        system_clock::time_point time;
        Level level;
        std::string_view target;
        std::string_view message;
        std::string_view line;
    } cases[] = {
        {t, Level::Error, "vorn_node", "boom", "2026-01-02T03:04:05.123456Z ERROR vorn_node: boom"},
        {t, Level::Warn, "vorn_p2p", "P2P x", "2026-01-02T03:04:05.123456Z  WARN vorn_p2p: P2P x"},
        {t, Level::Info, "vorn_node", "[MPC] Setup file: a b",
         "2026-01-02T03:04:05.123456Z  INFO vorn_node: [MPC] Setup file: a b"},
        {t, Level::Debug, "vorn_vm::programs", "", "2026-01-02T03:04:05.123456Z DEBUG vorn_vm::programs: "},
        {whole, Level::Trace, "vorn_core", "t", "1999-12-31T23:59:59.000000Z TRACE vorn_core: t"},
        // Lines of one second, of the next one and of an earlier one, one after another: the date
        // and time of day follow each line's own time.
        {whole + 999999us, Level::Error, "x", "a", "1999-12-31T23:59:59.999999Z ERROR x: a"},
        {whole + 1s + 7us, Level::Error, "x", "b", "2000-01-01T00:00:00.000007Z ERROR x: b"},
        {t, Level::Error, "x", "c", "2026-01-02T03:04:05.123456Z ERROR x: c"},
        {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500000us, Level::Error, "x", "d",
         "1969-12-31T23:59:59.500000Z ERROR x: d"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_line(c.time, c.level, c.target, c.message), c.line);
}

// Each row parses its directives afresh and asks about one event. An event passes when its level
// number is not above the one chosen for its target: "3" lets INFO (3) through, while "+3" still
// stops DEBUG (4). A bare target name enables everything down to TRACE, but a name followed by "="
// and nothing else leaves only ERROR.
TEST(Log, FilterDirectives) {
    struct Case {
        std::string_view directives;
        std::string_view target;
        Level level;
        bool enabled;
    } cases[] = {
        // No valid directive: ERROR only.
        {"", "vorn_node", Level::Error, true},
        {"", "vorn_node", Level::Warn, false},
        {",,", "vorn_p2p", Level::Error, true},
        {",,", "vorn_p2p", Level::Info, false},
        {"x=loud", "x", Level::Error, true},
        {"x=loud", "x", Level::Warn, false},
        // A bare level covers every target.
        {"info", "vorn_node", Level::Info, true},
        {"info", "vorn_p2p", Level::Warn, true},
        {"info", "vorn_node", Level::Debug, false},
        {"INFO", "vorn_node", Level::Info, true},
        {"3", "vorn_node", Level::Info, true},
        {"+3", "vorn_node", Level::Debug, false},
        {"off", "vorn_node", Level::Error, false},
        // A target directive covers its module and sub-modules only; uncovered targets are off.
        {"vorn_p2p=debug", "vorn_p2p", Level::Debug, true},
        {"vorn_p2p=debug", "vorn_p2p", Level::Trace, false},
        {"vorn_p2p=debug", "vorn_p2p::gate", Level::Debug, true},
        {"vorn_p2p=debug", "vorn_p2px", Level::Error, false},
        {"vorn_p2p=debug", "vorn_node", Level::Error, false},
        {"vorn_vm=debug", "vorn_vm::programs", Level::Debug, true},
        {"vorn_vm", "vorn_vm::programs", Level::Trace, true},
        {"vorn_vm=", "vorn_vm", Level::Error, true},
        {"vorn_vm=", "vorn_vm", Level::Warn, false},
        // The longest covering target decides, whatever the order.
        {"vorn_vm::programs=trace,vorn_vm=off,warn", "vorn_vm::programs", Level::Trace, true},
        {"vorn_vm::programs=trace,vorn_vm=off,warn", "vorn_vm", Level::Error, false},
        {"vorn_vm::programs=trace,vorn_vm=off,warn", "vorn_node", Level::Warn, true},
        {"vorn_vm::programs=trace,vorn_vm=off,warn", "vorn_node", Level::Info, false},
        // A later directive for the same target replaces the earlier one.
        {"vorn_p2p=trace,vorn_p2p=error", "vorn_p2p", Level::Warn, false},
        // The valid pieces of a partly bad list still apply.
        {"debug,x=loud", "vorn_node", Level::Debug, true},
        {"a b=info,,vorn_node=warn", "vorn_node", Level::Warn, true},
    };
    for (const auto& c : cases) {
        // All rows share this one check, so the streamed text is what tells which row failed.
        EXPECT_EQ(Filter::parse(c.directives).enabled(c.target, c.level), c.enabled)
            << '"' << c.directives << "\" " << c.target << " level " << static_cast<int>(c.level);
    }
}

// Only rejected pieces are reported, in the order they were written. Empty pieces and a name with
// an empty level, such as "loud=", pass without complaint.
TEST(Log, BadDirectivesAreDescribed) {
    struct Case {
        std::string_view directives;
        std::vector<std::string> complaints;
    } cases[] = {
        {"", {}},
        {",,", {}},
        {"info,vorn_p2p=debug,vorn_node", {}},
        {"x=loud", {"ignoring `x=loud`: " + std::string(kLevelReason)}},
        {"info,loud=,verbose=9", {"ignoring `verbose=9`: " + std::string(kLevelReason)}},
        {"a b=info,=info,vorn_node[span]=info",
         {"ignoring `a b=info`: invalid filter directive", "ignoring `=info`: invalid filter directive",
          "ignoring `vorn_node[span]=info`: invalid filter directive: span and field filters are not "
          "supported"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> complaints;
        // The vector is optional for the parser, and the resulting filter is not needed here. The
        // whole vector is compared below, so a missing, extra or reordered complaint fails.
        Filter::parse(c.directives, &complaints);
        EXPECT_EQ(complaints, c.complaints) << c.directives;
    }
}

// Reads what the facade wrote to a temporary file, line by line.
std::vector<std::string> read_lines(std::FILE* f) {
    // The stream was last used for writing, so it must be flushed and repositioned before it may
    // be read.
    std::fflush(f);
    std::rewind(f);
    std::vector<std::string> lines;
    std::string cur;
    // The character is kept as an int so that a 0xff byte is not mistaken for EOF.
    for (int ch; (ch = std::fgetc(f)) != EOF;) {
        if (ch == '\n') {
            lines.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is emptied before the next line
            // is collected.
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(ch));
        }
    }
    // Text after the last newline is not returned as a line; it is reported here instead.
    EXPECT_TRUE(cur.empty()) << "unterminated last line";
    return lines;
}

// Sends the log to a temporary file for the length of one test. Each test picks its own filter and
// colour after SetUp, which sets neither.
class LogOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        set_output(file_);
    }
    void TearDown() override {
        // The output goes back to stdout before the file is closed, so that the log never points
        // at a closed stream.
        set_output(stdout);
        set_color(true);
        set_filter("");
        std::fclose(file_);
    }
    // Opened in SetUp and closed in TearDown; tests only read it, through read_lines.
    std::FILE* file_ = nullptr;
};

// The directive has no bare level, so targets outside vorn_p2p are off even for ERROR. Of the
// three calls below only the first may leave a line.
TEST_F(LogOutput, InstalledFilterDecidesWhatIsWritten) {
    set_color(false);
    set_filter("vorn_p2p=debug");
    EXPECT_TRUE(enabled(target::p2p, Level::Debug));
    EXPECT_FALSE(enabled(target::node, Level::Error));
    debug(target::p2p, "P2P shown {}", 1);
    trace(target::p2p, "P2P hidden");
    error(target::node, "hidden");
    const auto lines = read_lines(file_);
    ASSERT_EQ(lines.size(), 1u);
    // The line carries the current time, so the timestamp is matched by shape. regex_match must
    // cover the whole line, which also rules out stray colour codes.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG vorn_p2p: P2P shown 1)")))
        << lines[0];
}

TEST_F(LogOutput, ColourMarksTheLevelOnly) {
    set_filter("info");
    set_color(true);
    info(target::node, "coloured");
    set_color(false);
    info(target::node, "plain");
    const auto lines = read_lines(file_);
    ASSERT_EQ(lines.size(), 2u);
    // Both spaces come before the escape code: the padding is outside the coloured part, and the
    // colour is reset before the target.
    EXPECT_NE(lines[0].find("Z  \x1b[32mINFO\x1b[m vorn_node: coloured"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find('\x1b'), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("Z  INFO vorn_node: plain"), std::string::npos) << lines[1];
}

// Each line carries its thread number, its index and a body that follows from both, so the reader
// can rebuild what every line should hold and notice mixed, lost or reordered output.
TEST_F(LogOutput, ManyThreadsWriteWholeLines) {
    set_color(false);
    set_filter("info");
    constexpr int kThreads = 8, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Body lengths run from 0 at index 0 up to 8991 at index 243, then wrap: index 244
            // gives 9028 % 9000 = 28.
            for (int i = 0; i < kLines; ++i) {
                // Some lines are longer than a stdio buffer.
                const std::string body(static_cast<size_t>((i * 37) % 9000), static_cast<char>('a' + t));
                info(target::node, "t{} n{} {}", t, i, body);
            }
        });
    }
    // All writers must be done before the file is rewound and read.
    for (auto& th : threads) th.join();
    const auto lines = read_lines(file_);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The thread number is matched as a single digit, so kThreads can't exceed 10 without changing
    // this pattern.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vorn_node: t(\d) n(\d+) )");
    // The index expected next from each thread. Lines of different threads may interleave freely,
    // but those of one thread must count up from 0.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        // The header is matched as a pattern, the body (possibly long) by comparison.
        const size_t body_at = line.find(' ', line.find(" n") + 1) + 1;
        std::smatch m;
        // The match results point into this string, so it has to be a named variable that lives
        // until they are read. It ends with the space after the index; for an empty body it is the
        // whole line.
        const std::string head = line.substr(0, body_at);
        ASSERT_TRUE(std::regex_match(head, m, shape)) << line.substr(0, 120);
        const int t = std::stoi(m[1]);
        const int i = std::stoi(m[2]);
        EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
        EXPECT_EQ(line.substr(body_at),
                  std::string(static_cast<size_t>((i * 37) % 9000), static_cast<char>('a' + t)));
    }
    // Every thread must have reached its full count, so the right total can't hide one thread's
    // loss behind another's surplus.
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// Lines are not flushed one by one, yet none waits in the output's buffer: a line written to a
// fully buffered pipe, with nothing written after it, reaches the reader on its own.
TEST(LogFlush, ALineReachesABufferedOutputWithoutFurtherWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    set_output(out);
    set_color(false);
    set_filter("info");
    info(target::node, "waits for nobody");
    std::string got;
    // A line stuck in the buffer would never arrive, so the wait is limited to ten seconds and the
    // test then fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Waiting at most 100 ms at a time keeps the deadline checked, and reading only after poll
        // reports something keeps read from blocking.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    set_output(stdout);
    set_color(true);
    set_filter("");
    // Closing flushes whatever is still buffered and also closes the pipe's write end. It comes
    // after the reading loop, so this flush can't make the test pass.
    std::fclose(out);
    ::close(fds[0]);
    EXPECT_NE(got.find(" INFO vorn_node: waits for nobody\n"), std::string::npos) << got;
}

// An empty filter lets only ERROR through, so neither event below would be written, yet the
// capture records both in order.
TEST(Log, CaptureSeesEventsTheFilterHides) {
    set_filter("");
    Capture cap;
    info(target::node, "[MPC] Setup file: {}", "x");
    warn(target::p2p, "P2P {}", 2);
    EXPECT_TRUE(cap.contains(Level::Info, "[MPC] Setup file: x"));
    // Text and level must match in the same record: this message was logged, but as a warning.
    EXPECT_FALSE(cap.contains(Level::Error, "P2P 2"));
    const auto r = cap.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].target, "vorn_p2p");
}

// Messages of the captured lines, each with its level's number.
std::vector<std::string> lines_of(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(std::to_string(static_cast<int>(r.level)) + " " + r.message);
    return out;
}

// Holds nest, and a line goes to the innermost one on the thread that covers its target. Taking
// lines out does not write them; write_held sends them on as if logged at that point, so an outer
// hold can catch them again.
TEST(LogHold, LinesWaitInTheInnermostCoveringHoldUntilHandedOn) {
    Capture cap;
    std::vector<Record> outer_lines;
    {
        Hold outer(target::vm);
        info(target::programs, "[TOKEN] a");
        info(target::node, "[Parallel SVM] b");  // not covered: written at once
        {
            // Destroyed without a take, so its line is lost and does not fall through to the outer
            // hold, which covers the same target.
            Hold dropped(target::vm);
            info("vorn_vm::bpf", "[BPF Log] never");
        }
        std::vector<Record> inner_lines;
        {
            Hold inner(target::programs);
            warn(target::programs, "[SLA] c");
            debug(target::vm, "d");  // not covered by the inner hold: the outer one takes it
            inner_lines = inner.take();
            info(target::programs, "[TOKEN] after take");  // dropped with the inner hold
        }
        write_held(inner_lines);  // into the outer hold
        EXPECT_EQ(lines_of(cap.records()), (std::vector<std::string>{"3 [Parallel SVM] b"}));
        outer_lines = outer.take();
    }
    // The order is a, d, c: d went straight to the outer hold, while c arrived only when the inner
    // lines were handed on.
    ASSERT_EQ(outer_lines.size(), 3u);
    EXPECT_EQ(outer_lines[0].target, "vorn_vm::programs");
    EXPECT_EQ(outer_lines[1].target, "vorn_vm");
    // No hold is left by now, so the lines reach the capture, after b although a was logged before
    // it.
    write_held(outer_lines);
    EXPECT_EQ(lines_of(cap.records()),
              (std::vector<std::string>{"3 [Parallel SVM] b", "3 [TOKEN] a", "4 d", "2 [SLA] c"}));
}

TEST(LogHold, AHoldTakesOnlyItsOwnThreadsLines) {
    Capture cap;
    Hold hold(target::vm);
    // Joined at once, so the line has been logged before the checks while the hold is still active
    // on this thread.
    std::thread([] { info(target::programs, "[TOKEN] other thread"); }).join();
    EXPECT_TRUE(cap.contains("[TOKEN] other thread"));
    EXPECT_TRUE(hold.take().empty());
}

// With a limit of 16384 and lines of 1000 characters, fit is 16: sixteen lines make 16000, and a
// seventeenth would pass the limit. Of the 21 lines logged, 16 are kept and a single warning under
// the hold's own target stands for the other five.
TEST(LogHold, HeldTextIsBounded) {
    Capture cap;
    const std::string line(1000, 'x');
    const size_t fit = Hold::kMaxHeldBytes / line.size();
    Hold hold(target::vm);
    for (size_t i = 0; i < fit + 5; ++i) info(target::programs, "{}", line);
    auto held = hold.take();
    ASSERT_EQ(held.size(), fit + 1);
    EXPECT_EQ(held[fit - 1].message, line);
    EXPECT_EQ(held[fit].level, Level::Warn);
    EXPECT_EQ(held[fit].target, "vorn_vm");
    EXPECT_EQ(held[fit].message, "[Log] Lines past 16384 bytes held back were dropped");
    // A take starts the count again.
    info(target::programs, "{}", line);
    EXPECT_EQ(hold.take().size(), 1u);
    // Neither the kept lines nor the dropped ones may have slipped past the hold.
    EXPECT_TRUE(cap.records().empty());
}

// Backslashes are doubled so that escaped text can't be confused with a literal backslash
// sequence. Code points are written in hex without leading zeros, and the valid two-byte letter
// near the end stays as it is.
TEST(Log, EscapeControlCharacters) {
    EXPECT_EQ(escape("a\\b\n\r\t\x01\x7f\xc3\xa9z"), "a\\\\b\\n\\r\\t\\u{1}\\u{7f}\xc3\xa9z");
}

TEST(Log, EscapeNonPrintablesAndBrokenUtf8) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},  // printable text stays
        {"a\xc2\x85-\xc2\x9b", "a\\u{85}-\\u{9b}"},                          // C1 controls (NEL, CSI)
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\u{2028}\\u{2029}"},                  // line and paragraph separators
        {"\xe2\x80\xae\xe2\x81\xa6", "\\u{202e}\\u{2066}"},                  // bidirectional overrides
        {"\xff\x80z", "\\x{ff}\\x{80}z"},                                    // stray bytes
        {"\xc0\xaf", "\\x{c0}\\x{af}"},                                      // overlong form
        {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},                           // surrogate
        {"\xe2\x82", "\\x{e2}\\x{82}"},                                      // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out);
}

}  // namespace
}  // namespace vorn::log
