/*
 * Pins the node's command line at two levels. The CommandLine tests call the parser in-process and
 * look at its result, a variant holding either an accepted Command or a ParseExit with text,
 * status and output stream; two helpers unwrap one outcome each and fail the test on the other.
 * The NodeBinary tests launch the program and check its exit code, ending signal and both streams,
 * partly against the same golden texts, so parser and process are held to one wording. Between
 * them, a death test covers the log when a termination signal arrives.
 */
#include "node/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>

#include "core/log.h"
#include "node/entry.h"
#include "node/node_binary.h"

namespace vorn::node {
namespace {

// These texts are compared whole with the output, so a change to a help text, even in spacing or
// line breaks, needs its golden file changed too.
std::string golden(const std::string& name) {
    return test::test_data("cli", name);
}

ParseResult parse(std::vector<std::string> args) {
    return parse_command_line(args);
}

// Unwraps two nested variants: first the outcome of the parse, then the subcommand's record inside
// Command. A mismatch is recorded with ADD_FAILURE and a default T is returned, since gtest's
// ASSERT macros cannot be used in a function that returns a value. The checks after such a failure
// therefore run on default values, and the first message is the one to read.
template <class T>
T parsed_as(std::vector<std::string> args) {
    ParseResult r = parse(args);
    // The exit has to be ruled out first: std::get<Command> in the next branch throws when the
    // result holds a ParseExit.
    if (auto* exit = std::get_if<ParseExit>(&r))
        ADD_FAILURE() << "parse failed: " << exit->text;
    else if (!std::holds_alternative<T>(std::get<Command>(r)))
        ADD_FAILURE() << "other subcommand";
    else
        return std::get<T>(std::get<Command>(r));
    return T{};
}

// The counterpart of parsed_as for command lines that must end in a text and a status. If the
// parse succeeds, it records a failure and returns an empty ParseExit.
ParseExit exit_of(std::vector<std::string> args) {
    ParseResult r = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
    ADD_FAILURE() << "parsed without an exit";
    return {};
}

TEST(CommandLine, RunDefaults) {
    const Args a = parsed_as<Args>({"run"});
    EXPECT_EQ(a.bind, "127.0.0.1:8001");
    EXPECT_EQ(a.rpc_bind, "127.0.0.1:8002");
    EXPECT_EQ(a.slot_ms, 400u);
    EXPECT_TRUE(a.peer.empty());
    EXPECT_EQ(a.genesis, "data/genesis.json");
    EXPECT_EQ(a.keyfile, "data/validator_key.bin");
    EXPECT_EQ(a.data_dir, "data");
    EXPECT_EQ(a.min_mpc_contributions, 3u);
}

TEST(CommandLine, RunOptionForms) {
    // One command line mixes the accepted spellings: a value in the next argument, after an equals
    // sign, or attached to the short letter (-s0, -pB). In -g=g.json the equals sign is not part
    // of the value. Repeated --peer values collect in order and a comma does not split one, so x,y
    // stays a single peer. An empty value is accepted for -d, and a leading plus for a number.
    const Args a = parsed_as<Args>({"run", "-b", "0.0.0.0:1", "--rpc-bind=h:2", "-s0", "-p", "A", "-pB",
                                    "--peer", "C", "--peer=x,y", "-g=g.json", "--keyfile", " k ", "-d", "",
                                    "--min-mpc-contributions", "+2"});
    EXPECT_EQ(a.bind, "0.0.0.0:1");
    EXPECT_EQ(a.rpc_bind, "h:2");
    EXPECT_EQ(a.slot_ms, 0u);
    EXPECT_EQ(a.peer, (std::vector<std::string>{"A", "B", "C", "x,y"}));
    EXPECT_EQ(a.genesis, "g.json");
    EXPECT_EQ(a.keyfile, " k ");  // verbatim
    EXPECT_EQ(a.data_dir, "");
    EXPECT_EQ(a.min_mpc_contributions, 2u);
    // The largest 64-bit value is still accepted; ParseErrors has the other side of the bound,
    // where 18446744073709551616, one more, is refused.
    EXPECT_EQ(
        parsed_as<Args>({"run", "--slot-ms", "18446744073709551615", "--min-mpc-contributions", "0"}).slot_ms,
        std::numeric_limits<std::uint64_t>::max());
    // A closing -- with nothing after it is harmless and is not taken as a peer. With something
    // after it, as in the "run -- -b" case of ParseErrors, that word is refused as an unexpected
    // argument.
    EXPECT_EQ(parsed_as<Args>({
                                  "run",
                                  "-p",
                                  "A",
                                  "--",
                              })
                  .peer,
              std::vector<std::string>{"A"});
}

TEST(CommandLine, CeremonyRecords) {
    const MpcArgs c = parsed_as<MpcArgs>({"mpc-contribute", "--contributor", "alice"});
    EXPECT_EQ(c.contributor, "alice");
    EXPECT_EQ(c.setup_path, "data/zk_trusted_setup.bin");
    // An equals sign with nothing after it supplies an empty contributor, which satisfies the
    // required option; only leaving the option out is an error.
    const MpcArgs d = parsed_as<MpcArgs>({"mpc-contribute", "--setup-path=s.bin", "--contributor="});
    EXPECT_EQ(d.setup_path, "s.bin");
    EXPECT_EQ(d.contributor, "");
    EXPECT_EQ(parsed_as<MpcVerifyArgs>({"mpc-verify"}).setup_path, "data/zk_trusted_setup.bin");
    EXPECT_EQ(parsed_as<MpcVerifyArgs>({"mpc-verify", "--setup-path", "/abs/x"}).setup_path, "/abs/x");
}

TEST(CommandLine, HelpGoesToStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string golden;
    } cases[] = {
        {{"-h"}, "top.txt"},
        {{"--help"}, "top.txt"},
        {{"help"}, "top.txt"},
        {{"run", "-h"}, "run_short.txt"},
        {{"run", "--help"}, "run_long.txt"},
        {{"help", "run"}, "run_long.txt"},
        {{"run", "--bind", "x", "-h", "--bogus"}, "run_short.txt"},  // help as soon as it is seen
        {{"mpc-contribute", "-h"}, "mpc_contribute_short.txt"},
        {{"mpc-contribute", "--help"}, "mpc_contribute_long.txt"},  // wins over the missing --contributor
        {{"help", "mpc-contribute"}, "mpc_contribute_long.txt"},
        {{"mpc-verify", "-h"}, "mpc_verify.txt"},
        {{"mpc-verify", "--help"}, "mpc_verify.txt"},
        {{"help", "help"}, "help.txt"},
    };
    // Help that was asked for is a success: status 0 and standard output. The golden file's name
    // is streamed into each check because the loop gives no other hint which case failed.
    for (const auto& c : cases) {
        const ParseExit e = exit_of(c.args);
        EXPECT_EQ(e.status, 0) << c.golden;
        EXPECT_TRUE(e.to_stdout) << c.golden;
        EXPECT_EQ(e.text, golden(c.golden)) << c.golden;
    }
    // The second argument selects the long form, so false gives what "run -h" prints. An unknown
    // name yields an empty string rather than an error.
    EXPECT_EQ(help_text("run", false), golden("run_short.txt"));
    EXPECT_EQ(help_text("nope", true), "");
}

// The text is the same as for --help, but as no help was requested it counts as a usage error,
// with status 2 and standard error.
TEST(CommandLine, NoArgumentsShowHelpOnStandardError) {
    const ParseExit e = exit_of({});
    EXPECT_EQ(e.status, 2);
    EXPECT_FALSE(e.to_stdout);
    EXPECT_EQ(e.text, golden("top.txt"));
}

// The usage line shows how far parsing got: the top-level one until a subcommand is recognised,
// then that subcommand's own. Some cases fix which error wins: "-s 1 -s x" reports the repeated
// option, not the bad number x. A word starting with a dash is not taken as a separate value, so
// "--slot-ms -5" complains about the argument -5, while "--slot-ms=-5" reaches the number check.
TEST(CommandLine, ParseErrors) {
    const std::string top = "vorn-node <COMMAND>";
    const std::string run = "vorn-node run [OPTIONS]";
    const std::string verify = "vorn-node mpc-verify [OPTIONS]";
    // Holds only the parts that vary; the "error: " prefix, the "Usage: " label and the closing
    // hint are added in the loop below.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    } cases[] = {
        {{"foo"}, "unrecognized subcommand 'foo'", top},
        {{"--bind", "x", "run"}, "unexpected argument '--bind' found", top},
        {{"-b", "x", "run"}, "unexpected argument '-b' found", top},
        {{"--version"}, "unexpected argument '--version' found", top},
        {{"--"},
         "'vorn-node' requires a subcommand but one was not provided\n  [subcommands: run, mpc-contribute, "
         "mpc-verify, help]",
         top},
        {{"help", "nope"}, "unrecognized subcommand 'nope'", top},
        {{"help", "run", "x"}, "unrecognized subcommand 'x'", run},
        {{"run", "--foo=1"}, "unexpected argument '--foo' found", run},
        {{"run", "-x"}, "unexpected argument '-x' found", run},
        {{"run", "extra"}, "unexpected argument 'extra' found", run},
        {{"run", "--", "-b"}, "unexpected argument '-b' found", run},
        {{"run", "--bind"}, "a value is required for '--bind <BIND>' but none was supplied", run},
        {{"run", "-g", "--peer", "p"},
         "a value is required for '--genesis <GENESIS>' but none was supplied",
         run},
        {{"run", "--slot-ms", "-5"}, "unexpected argument '-5' found", run},
        {{"run", "--slot-ms=-5"},
         "invalid value '-5' for '--slot-ms <SLOT_MS>': invalid digit found in string",
         run},
        {{"run", "-s", "1.5"},
         "invalid value '1.5' for '--slot-ms <SLOT_MS>': invalid digit found in string",
         run},
        {{"run", "-s", "0x10"},
         "invalid value '0x10' for '--slot-ms <SLOT_MS>': invalid digit found in string",
         run},
        {{"run", "-s", " 1"},
         "invalid value ' 1' for '--slot-ms <SLOT_MS>': invalid digit found in string",
         run},
        {{"run", "-s", "+"},
         "invalid value '+' for '--slot-ms <SLOT_MS>': invalid digit found in string",
         run},
        {{"run", "-s="},
         "invalid value '' for '--slot-ms <SLOT_MS>': cannot parse integer from empty string",
         run},
        {{"run", "--min-mpc-contributions", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--min-mpc-contributions <MIN_MPC_CONTRIBUTIONS>': number "
         "too "
         "large to fit in target type",
         run},
        {{"run", "-b", "a", "--bind=b"}, "the argument '--bind <BIND>' cannot be used multiple times", run},
        {{"run", "-s", "1", "-s", "x"},
         "the argument '--slot-ms <SLOT_MS>' cannot be used multiple times",
         run},
        {{"run", "--help=1"}, "unexpected value '1' for '--help' found; no more were expected", run},
        {{"run", "-b", "\xff"}, "invalid UTF-8 was detected in one or more arguments", run},
        {{"mpc-verify", "--contributor", "x"}, "unexpected argument '--contributor' found", verify},
        {{"mpc-contribute", "--setup-path", "s"},
         "the following required arguments were not provided:\n  --contributor <CONTRIBUTOR>",
         "vorn-node mpc-contribute --contributor <CONTRIBUTOR>"},
        {{"mpc-contribute", "--contributor", "a", "--contributor", "b"},
         "the argument '--contributor <CONTRIBUTOR>' cannot be used multiple times",
         "vorn-node mpc-contribute [OPTIONS] --contributor <CONTRIBUTOR>"},
    };
    for (const auto& c : cases) {
        const ParseExit e = exit_of(c.args);
        EXPECT_EQ(e.status, 2) << c.message;
        EXPECT_FALSE(e.to_stdout) << c.message;
        EXPECT_EQ(e.text, "error: " + c.message + "\n\nUsage: " + c.usage +
                              "\n\nFor more information, try '--help'.\n");
    }
    // Whole texts, as the user sees them.
    EXPECT_EQ(exit_of({"mpc-contribute"}).text, golden("missing_contributor.txt"));
    // The same command line is run through the real binary in HelpAndParseErrors against the same
    // golden file.
    EXPECT_EQ(exit_of({"run", "--slot-ms=-5"}).text, golden("bad_number.txt"));
}

TEST(CommandLine, ErrorReportIsOneLineWithoutCause) {
    EXPECT_EQ(error_report(Error("No transcript found at x")), "Error: No transcript found at x\n");
}

// A termination signal still ends the process by that signal, but only once the log line written
// just before it has left the output's buffer (a fully buffered copy of standard error here, which
// nothing else flushes in time: the signal arrives microseconds after the line).
TEST(ProcessEnd, TerminationSignalFlushesTheLogFirst) {
    // A fresh run of the test binary: no thread of an earlier test holds the log's lock.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The stream is opened on a duplicate of standard error, so what it flushes lands in the
    // output the death test matches. Its 64 KiB buffer holds the short line back until something
    // flushes it. The endless pause keeps the statement from finishing, since EXPECT_EXIT fails if
    // its statement returns before the process ends.
    EXPECT_EXIT(
        {
            flush_log_on_termination_signals();
            std::FILE* out = ::fdopen(::dup(STDERR_FILENO), "w");
            std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
            log::set_output(out);
            log::set_color(false);
            log::set_filter("info");
            log::info(log::target::node, "the last line before the signal");
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGTERM), " INFO vorn_node: the last line before the signal\n");
    // The flag is global to the test binary, so later death tests get the earlier style back.
    // EXPECT_EXIT does not leave the test on failure, so this line is reached either way.
    GTEST_FLAG_SET(death_test_style, style);
}

// The real binary: what reaches standard output and standard error, and the exit status.
class NodeBinary : public test::NodeBinaryTest {
  protected:
    NodeBinary() : NodeBinaryTest("cli") {}

    // A setup file that cannot be loaded, so that a contribution fails at once.
    std::string broken_setup() {
        // The stream is a temporary that is closed at the end of its statement, so the two bytes
        // are on file before the path is handed to a child process.
        const auto p = dir_ / "broken.bin";
        std::ofstream(p) << "xx";
        return p.string();
    }
};

TEST_F(NodeBinary, HelpAndParseErrors) {
    auto none = run({});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, golden("top.txt"));

    auto help = run({"help", "run"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, golden("run_long.txt"));
    EXPECT_EQ(help.err, "");

    auto top = run({"--help"});
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_EQ(top.out, golden("top.txt"));

    auto bad = run({"run", "--slot-ms=-5"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    // Comparing the whole of standard error also shows that no log line or other output is mixed
    // into the report.
    EXPECT_EQ(bad.err, golden("bad_number.txt"));

    // Nothing is started (no data directory is made) before the command line is accepted.
    auto missing = run({"mpc-contribute", "--setup-path", (dir_ / "sub" / "s.bin").string()});
    // Status 2 is for a command line that was refused; an accepted subcommand that then fails ends
    // with 1, as SubcommandErrorIsReportedWithStatusOne checks.
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.err, golden("missing_contributor.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sub"));
}

TEST_F(NodeBinary, ClosedOutputDoesNotKillTheProcess) {
    // Writing the help to a pipe without a reader fails instead of raising SIGPIPE.
    auto r = run({"--help"}, {}, true);
    // Signal 0 means that the process ended by itself, and the failed write does not change its
    // status either.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(NodeBinary, SubcommandErrorIsReportedWithStatusOne) {
    auto r = run({"mpc-verify", "--setup-path", (dir_ / "none.bin").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    // The first newline must also be the last character: for "Error: x\n", 9 characters long, find
    // gives 8. On empty output both sides would be npos and agree, so the check of the prefix
    // above is needed as well.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line, no cause chain
}

TEST_F(NodeBinary, LogFilterAndColour) {
    // The contribution logs its first INFO lines and then fails on this file, so each run below is
    // short while still giving lines to filter.
    const std::string setup = broken_setup();
    const std::vector<std::string> args = {"mpc-contribute", "--contributor", "alice", "--setup-path", setup};
    const std::regex starting(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vorn_node: \[MPC\] Starting Phase-2 contribution as 'alice'\n)");
    const std::regex setup_line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vorn_node: \[MPC\] Setup file: )");

    auto plain = run(args, {{"VORN_LOG", "info"}, {"NO_COLOR", "1"}});
    const size_t nl = plain.out.find('\n');
    // This has to stop the test: with no newline found, nl + 1 would wrap to 0 and the match below
    // would run on an empty string.
    ASSERT_NE(nl, std::string::npos) << plain.out;
    // regex_match has to cover the entire string, and the pattern ends in a newline, so the
    // substring keeps it.
    EXPECT_TRUE(std::regex_match(plain.out.substr(0, nl + 1), starting)) << plain.out;
    // The path is looked up as plain text because characters in it, such as the dot, would have a
    // special meaning in a regex; setup_line covers the part before the path.
    EXPECT_NE(plain.out.find("vorn_node: [MPC] Setup file: " + setup + "\n"), std::string::npos) << plain.out;
    EXPECT_TRUE(std::regex_search(plain.out, setup_line)) << plain.out;

    // NO_COLOR set but empty keeps colours.
    auto coloured = run(args, {{"VORN_LOG", "info"}, {"NO_COLOR", ""}});
    // Only the level is coloured: the green code opens right before INFO and the reset follows
    // right after it.
    EXPECT_NE(
        coloured.out.find("Z  \x1b[32mINFO\x1b[m vorn_node: [MPC] Starting Phase-2 contribution as 'alice'"),
        std::string::npos)
        << coloured.out;

    // Unset, empty or only commas: ERROR only, so the INFO lines are hidden.
    for (std::optional<std::string> value :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{",,"}}) {
        auto quiet = run(args, {{"VORN_LOG", value}});
        EXPECT_EQ(quiet.out.find("[MPC] Starting"), std::string::npos) << quiet.out;
        // The empty pieces around the commas are passed over without a complaint, unlike the
        // malformed piece in the next run.
        EXPECT_EQ(quiet.err.find("ignoring"), std::string::npos) << quiet.err;
    }

    // A bad piece is reported and skipped; the valid one applies.
    auto partly = run(args, {{"VORN_LOG", "x=loud,info"}, {"NO_COLOR", "1"}});
    // Only the start is compared, which leaves room for what the failing contribution writes to
    // standard error afterwards.
    EXPECT_TRUE(
        partly.err.starts_with("ignoring `x=loud`: error parsing level filter: expected one of \"off\", "
                               "\"error\", \"warn\", \"info\", "
                               "\"debug\", \"trace\", or a number 0-5\n"))
        << partly.err;
    EXPECT_NE(partly.out.find("[MPC] Starting Phase-2 contribution as 'alice'"), std::string::npos);

    // Other targets do not cover vorn_node.
    auto other = run(args, {{"VORN_LOG", "vorn_p2p=trace"}});
    // A filter that names just another target gives vorn_node no level of its own, so even the
    // broadest level there does not bring these lines out.
    EXPECT_EQ(other.out.find("[MPC]"), std::string::npos) << other.out;
}

TEST_F(NodeBinary, WorkerThreadSetting) {
    auto two = run({"help"}, {{"VORN_WORKER_THREADS", "2"}});
    EXPECT_EQ(two.exit_code, 0);
    struct Case {
        std::string value;
        std::string message;
    } cases[] = {
        {"0", "\"VORN_WORKER_THREADS\" cannot be set to 0\n"},
        {"abc",
         "\"VORN_WORKER_THREADS\" must be a whole number, error: invalid digit found in string, value: "
         "abc\n"},
        {"",
         "\"VORN_WORKER_THREADS\" must be a whole number, error: cannot parse integer from empty string, "
         "value: \n"},
    };
    // Even "help", which needs no workers, aborts on a bad value, and standard output stays empty:
    // the setting is checked before any help is printed. A process ended by a signal has no exit
    // status, which the runner reports as -1.
    for (const auto& c : cases) {
        auto r = run({"help"}, {{"VORN_WORKER_THREADS", c.value}});
        EXPECT_EQ(r.exit_code, -1) << c.value;
        EXPECT_EQ(r.signal, SIGABRT) << c.value;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace
}  // namespace vorn::node
