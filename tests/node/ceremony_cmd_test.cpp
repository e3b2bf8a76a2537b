// The ceremony subcommands: the report they print and how they end, through the real binary.

#include "node/ceremony_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "consensus/zkb/ceremony.h"
#include "node/node_binary.h"

namespace vorn::node {
namespace {

namespace zkb = consensus::zkb;

using test::read_text;

// Output that varies by run is stored with the placeholders that the tests substitute before
// comparing, so a changed placeholder needs changed golden files too.
std::string golden(const std::string& name) {
    return test::test_data("ceremony", name);
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" ends after one pass. `from` must not be empty, since an empty string
// matches at every position and the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

TEST(ContributionReport, MatchesTheGoldenFileAndPadsTo46Characters) {
    const zkb::ContributionRecord rec{
        "alice", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 1700000000};
    EXPECT_EQ(contribution_report(rec, "data/zk_trusted_setup.bin"), golden("report_default_path.txt"));

    // A value of 46 characters or more is printed whole; width counts characters, not bytes.
    const std::string long_name(50, 'x');
    const std::string report = contribution_report({long_name, "h", 0}, "keys.dat");
    EXPECT_NE(report.find("║  Contributor : " + long_name + " ║\n"), std::string::npos);
    // "0" is one character, so 45 spaces fill the field to 46.
    EXPECT_NE(report.find("║  Timestamp   : 0" + std::string(45, ' ') + " ║\n"), std::string::npos);
    EXPECT_NE(report.find("  1. Pass 'keys.dat' and 'keys.dat.transcript.json'\n"), std::string::npos);
    // Padding by bytes would leave 44 spaces here instead of 45 and push the right border out of
    // line.
    const std::string accented = contribution_report({"\xc3\xa9", "h", 0}, "p");  // one character, two bytes
    EXPECT_NE(accented.find("║  Contributor : \xc3\xa9" + std::string(45, ' ') + " ║\n"), std::string::npos);
}

// Each call starts a process of its own, so one step hands its result to the next only through the
// setup file and its transcript in the scratch directory.
class CeremonyBinary : public test::NodeBinaryTest {
  protected:
    CeremonyBinary() : NodeBinaryTest("ceremony") {}

    test::ProcessResult contribute(const std::string& who, const std::filesystem::path& setup) {
        return run({"mpc-contribute", "--contributor", who, "--setup-path", setup.string()});
    }
    test::ProcessResult verify(const std::filesystem::path& setup) {
        return run({"mpc-verify", "--setup-path", setup.string()});
    }

    // The varying parts of a report (hash, time, scratch directory) as fixed placeholders.
    std::string normalised(std::string out, const zkb::ContributionRecord& rec) const {
        // The hash goes first: its 64 hex digits could by chance contain the digits of the
        // timestamp, and replacing those first would leave a hash that no longer matches.
        // Placeholders for hash and time are as long as the values they stand for (64 and 10),
        // which keeps the padding of the box as it was.
        replace_all(out, rec.pk_sha256_after, std::string(64, 'h'));
        replace_all(out, std::to_string(rec.timestamp_unix), "TTTTTTTTTT");
        replace_all(out, dir_.string(), "DIR");
        return out;
    }
    // A transcript that does not parse fails the test but still returns, with an empty list,
    // because gtest's ASSERT macros work only in functions returning void. Check the size before
    // indexing where the transcript may be bad.
    std::vector<zkb::ContributionRecord> records(const std::filesystem::path& setup) const {
        auto r = zkb::read_transcript(read_text(zkb::transcript_path(setup)));
        EXPECT_TRUE(r);
        return r ? *r : std::vector<zkb::ContributionRecord>{};
    }
};

TEST_F(CeremonyBinary, ContributeFromNothingThenVerifyTwo) {
    // The test does not create the directory `new`; the command has to.
    const auto setup = dir_ / "new" / "zk_trusted_setup.bin";
    auto first = contribute("alice", setup);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    auto recs = records(setup);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(std::to_string(recs[0].timestamp_unix).size(), 10u);  // padded to 46 like any short value
    EXPECT_EQ(normalised(first.out, recs[0]), golden("contribute_alice.txt"));

    // Same path again: the second run must add to the transcript of the first, not start a new
    // one.
    auto second = contribute("bob", setup);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_EQ(records(setup).size(), 2u);

    auto ok = verify(setup);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    // Compared without normalising, so the success text may hold no hash, time or path.
    EXPECT_EQ(ok.out, golden("verify_two.txt"));
    EXPECT_EQ(ok.err, "");
}

TEST_F(CeremonyBinary, PathWithoutBinExtension) {
    const auto setup = dir_ / "keys.dat";
    auto r = contribute("carol", setup);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The report repeats the path as typed; the transcript itself follows the extension rule.
    EXPECT_NE(r.out.find("  1. Pass '" + setup.string() + "' and '" + setup.string() + ".transcript.json'\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "keys.bin.transcript.json"));
    // Verifying from the same typed path finds the one record, as both subcommands derive the
    // transcript's name by the same rule.
    EXPECT_EQ(verify(setup).out, "[MPC] Transcript OK: 1 contribution(s) verified.\n");
}

TEST_F(CeremonyBinary, ErrorsPrintNothingOnStandardOutput) {
    auto missing = verify(dir_ / "none.bin");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    std::string err = missing.err;
    replace_all(err, dir_.string(), "DIR");
    EXPECT_EQ(err, golden("verify_missing_transcript.txt"));

    // Another valid setup in place of the contributed one.
    ASSERT_EQ(contribute("a", dir_ / "one.bin").exit_code, 0);
    ASSERT_EQ(contribute("b", dir_ / "two.bin").exit_code, 0);
    // Only the setup is copied; one.bin keeps its own transcript. The file is well formed, so
    // nothing but the comparison of hashes can reject it, and the hash recorded for two.bin is the
    // "current" one in the message.
    std::filesystem::copy_file(dir_ / "two.bin", dir_ / "one.bin",
                               std::filesystem::copy_options::overwrite_existing);
    auto mismatch = verify(dir_ / "one.bin");
    EXPECT_EQ(mismatch.exit_code, 1);
    EXPECT_EQ(mismatch.out, "");
    EXPECT_EQ(mismatch.err, "Error: Transcript mismatch: last recorded pk_sha256=" +
                                records(dir_ / "one.bin")[0].pk_sha256_after +
                                " but current file hash=" + records(dir_ / "two.bin")[0].pk_sha256_after +
                                ". The setup file may have been tampered with.\n");

    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the process starts.
    std::ofstream(dir_ / "short.bin") << "1234567";
    auto broken = contribute("a", dir_ / "short.bin");
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err, "Error: Trusted setup file too short: " + (dir_ / "short.bin").string() + "\n");
    // A failed contribution must not leave a record behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "short.bin.transcript.json"));
}

// Each kind of transcript that does not parse ends both subcommands with status 1 and a text that
// names the file, prints nothing on standard output and leaves both files byte for byte as they were.
TEST_F(CeremonyBinary, UnparseableTranscriptChangesNothing) {
    const auto setup = dir_ / "s.bin";
    ASSERT_EQ(contribute("alice", setup).exit_code, 0);
    const auto transcript = zkb::transcript_path(setup);
    const std::string setup_bytes = read_text(setup);
    // Made from a real transcript so that one field's type is the only error. Column 20 is the 7
    // itself: four spaces of indent, 13 characters for the quoted key, a colon and a space come
    // before it. If the writer's spacing changed, nothing would be replaced and this case would
    // fail.
    std::string wrong_type = read_text(transcript);
    replace_all(wrong_type, "\"contributor\": \"alice\"", "\"contributor\": 7");
    const std::pair<std::string, std::string> cases[] = {
        {"garbage\n", "expected value at line 1 column 1"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {wrong_type, "invalid type: integer `7`, expected a string at line 3 column 20"},
        {"[", "EOF while parsing a list at line 1 column 1"},
    };
    for (const auto& [text, reason] : cases) {
        std::ofstream(transcript, std::ios::binary | std::ios::trunc) << text;
        const std::string err = "Error: Invalid transcript at " + transcript.string() + ": " + reason + "\n";
        // A braced list is evaluated left to right and in full before the loop body, so verify
        // runs on whatever contribute left behind.
        for (const auto& r : {contribute("bob", setup), verify(setup)}) {
            EXPECT_EQ(r.exit_code, 1) << text;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, err);
        }
        EXPECT_EQ(read_text(transcript), text);
        // Contribute has to reject the transcript before it writes the setup; otherwise the setup
        // would hold a contribution that no record names.
        EXPECT_EQ(read_text(setup), setup_bytes);
    }
}

TEST_F(CeremonyBinary, UnwritableReportStopsTheProcess) {
    auto r =
        run({"mpc-contribute", "--contributor", "a", "--setup-path", (dir_ / "s.bin").string()}, {}, true);
    // The process dies by a signal here, so the test looks at `signal` and not at an exit code;
    // ending normally would hide that the report was lost.
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.err.find("failed printing to stdout"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorn::node
