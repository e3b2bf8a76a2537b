// The Phase-2 ceremony: contributions, the transcript and its verification, the start gate.

#include <gtest/gtest.h>

#include "consensus/zkb/ceremony.h"
#include "consensus/zkb/trusted_setup.h"
#include "consensus/zkb/zk_burn.h"
#include "core/log.h"
#include "zkb_keys.h"

namespace vorn::consensus::zkb {
namespace {

namespace g16 = crypto::groth16;

// Only the last extension of the file name is replaced: "a.tar.gz" keeps ".tar", and the dot in
// "dir.d/setup" is left alone because it belongs to the directory. A leading dot starts a name,
// not an extension, so ".hidden" gets the suffix appended. A lone trailing dot counts as an empty
// extension and is replaced, so no double dot appears.
TEST(CeremonyTranscript, PathReplacesTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"data/zk_trusted_setup.bin", "data/zk_trusted_setup.bin.transcript.json"},
        {"keys.dat", "keys.bin.transcript.json"},
        {"setup", "setup.bin.transcript.json"},
        {"dir.d/setup", "dir.d/setup.bin.transcript.json"},
        {".hidden", ".hidden.bin.transcript.json"},
        {"a.tar.gz", "a.tar.bin.transcript.json"},
        {"trailing.", "trailing.bin.transcript.json"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(transcript_path(in).string(), out) << in;
}

// The writer's exact bytes are pinned, including the two-space indent, the field order, the
// escapes and the lack of a final newline. The second record carries a quote and a newline in its
// name, so reading the text back also proves that the escapes are undone.
TEST(CeremonyTranscript, WritesPrettyAndReadsBothRecordForms) {
    const std::vector<ContributionRecord> recs = {{"alice", std::string(64, 'a'), 1700000000},
                                                  {"b\"o\nb", std::string(64, 'b'), 0}};
    const std::string text = write_transcript(recs);
    EXPECT_EQ(text,
              "[\n"
              "  {\n"
              "    \"contributor\": \"alice\",\n"
              "    \"pk_sha256_after\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "    \"timestamp_unix\": 1700000000\n"
                  "  },\n"
                  "  {\n"
                  "    \"contributor\": \"b\\\"o\\nb\",\n"
                  "    \"pk_sha256_after\": \"" +
                  std::string(64, 'b') +
                  "\",\n"
                  "    \"timestamp_unix\": 0\n"
                  "  }\n"
                  "]");
    EXPECT_EQ(*read_transcript(text), recs);
    // An empty list stays on one line, with no line break between the brackets.
    EXPECT_EQ(write_transcript({}), "[]");

    // A record may be a positional array in the order name, hash, time, or an object with its keys
    // in any order. Both forms may stand in one list. An unknown key such as "extra" is skipped
    // together with its whole nested value.
    auto mixed = read_transcript(R"([["x", "h", 5], {"timestamp_unix": 6, "extra": [1, {"a": 2}],
                                     "pk_sha256_after": "g", "contributor": "y"}])");
    ASSERT_TRUE(mixed) << mixed.error().message;
    EXPECT_EQ(*mixed, (std::vector<ContributionRecord>{{"x", "h", 5}, {"y", "g", 6}}));
}

// The column is the number of characters read on the line when the error is found. A missing field
// can only be known at the closing brace, hence column 45 in the first case. A duplicate key is
// refused right after the second key (22 characters before it plus 13 for the key give 35), before
// its value is read. A wrong outer type is reported at column 0, before anything is consumed.
TEST(CeremonyTranscript, RecordErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([{"contributor": "a", "pk_sha256_after": "h"}])",
         "missing field `timestamp_unix` at line 1 column 45"},
        {R"([{"pk_sha256_after": "h", "timestamp_unix": 1}])",
         "missing field `contributor` at line 1 column 46"},
        {R"([{"contributor": "a", "contributor": "b", "pk_sha256_after": "h", "timestamp_unix": 1}])",
         "duplicate field `contributor` at line 1 column 35"},
        {R"([["a", "h"]])",
         "invalid length 2, expected struct ContributionRecord with 3 elements at line 1 column 11"},
        {R"([["a", "h", 1, 2]])", "trailing characters at line 1 column 16"},
        {R"([5])", "invalid type: integer `5`, expected struct ContributionRecord at line 1 column 2"},
        {R"([{"contributor": 5, "pk_sha256_after": "h", "timestamp_unix": 1}])",
         "invalid type: integer `5`, expected a string at line 1 column 18"},
        {R"([{"contributor": "a", "pk_sha256_after": "h", "timestamp_unix": -1}])",
         "invalid value: integer `-1`, expected u64 at line 1 column 66"},
        {R"({"contributor": "a"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {"[{", "EOF while parsing an object at line 1 column 2"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, error] : cases) {
        auto r = read_transcript(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, error) << text;
    }
    // A duplicate key that is not a field is ignored.
    EXPECT_TRUE(read_transcript(R"([{"x": 1, "x": 2, "contributor": "a", "pk_sha256_after": "h",
                                     "timestamp_unix": 1}])"));
    // Nesting is bounded, also in values that are skipped.
    EXPECT_EQ(read_transcript(R"([{"x": )" + std::string(100000, '[')).error().message,
              "recursion limit exceeded at line 1 column 134");
}

// Every point of the proving key, serialized, grouped by field.
std::map<std::string, std::vector<std::string>> fields(const g16::ProvingKey& pk) {
    // Serialized bytes make points of different types comparable in one map. The order within each
    // list is kept, so index i in the maps of two keys refers to the same position of the same
    // query.
    std::map<std::string, std::vector<std::string>> out;
    // A single point becomes a one-element list, so callers can loop over single points and
    // queries alike.
    auto add1 = [&](const std::string& name, const auto& p) {
        const auto s = p.serialize();
        out[name].emplace_back(s.begin(), s.end());
    };
    auto add = [&](const std::string& name, const auto& list) {
        for (const auto& p : list) add1(name, p);
    };
    add1("alpha_g1", pk.vk.alpha_g1);
    add1("beta_g2", pk.vk.beta_g2);
    add1("gamma_g2", pk.vk.gamma_g2);
    add1("delta_g2", pk.vk.delta_g2);
    add("gamma_abc_g1", pk.vk.gamma_abc_g1);
    add1("beta_g1", pk.beta_g1);
    add1("delta_g1", pk.delta_g1);
    add("a_query", pk.a_query);
    add("b_g1_query", pk.b_g1_query);
    add("b_g2_query", pk.b_g2_query);
    add("h_query", pk.h_query);
    add("l_query", pk.l_query);
    return out;
}

// Keeps the setup file and its transcript side by side in a scratch directory. The transcript path
// is derived from the setup path through the code under test, so the two cannot drift apart.
class Ceremony : public test::ScratchDir {
  protected:
    std::filesystem::path setup() const { return dir_ / "sub" / "zk_trusted_setup.bin"; }
    std::filesystem::path transcript() const { return transcript_path(setup()); }
    // Reads from disk on every call, so a test sees what was really stored. The result is
    // dereferenced unchecked: call it only once a setup file has been written.
    std::pair<g16::ProvingKey, g16::VerifyingKey> read() const { return *read_trusted_setup(setup()); }
};

// No setup file exists at the start, so the first contribution has to produce one as well as the
// transcript. The second contribution must then append to the list and build on the stored key.
TEST_F(Ceremony, ContributionFromNothingThenASecondParty) {
    {
        log::Capture cap;
        auto a = mpc_contribute(setup(), "A");
        ASSERT_TRUE(a) << a.error().message;
        // The recorded hash must equal the hash of the proving key as read back from the file, not
        // merely of the one held in memory.
        EXPECT_EQ(a->pk_sha256_after, pk_sha256_hex(read().first));
        EXPECT_EQ(a->pk_sha256_after.size(), 64u);
        EXPECT_GT(a->timestamp_unix, 1600000000u);
        EXPECT_TRUE(cap.contains(log::Level::Info, "[MPC] Contribution #1 by 'A' applied. pk_sha256=" +
                                                       a->pk_sha256_after.substr(0, 16)));
        EXPECT_FALSE(cap.contains(a->pk_sha256_after));  // 16 digits only
        EXPECT_EQ(*read_transcript(test::read_all(transcript())), std::vector<ContributionRecord>{*a});
    }
    auto b = mpc_contribute(setup(), "B");
    ASSERT_TRUE(b);
    const auto recs = *read_transcript(test::read_all(transcript()));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].contributor, "A");
    EXPECT_NE(recs[0].pk_sha256_after, recs[1].pk_sha256_after);
    // Each contribution changes the key, so only the last record can match the file. Earlier
    // records keep the hashes of keys that have since been replaced.
    EXPECT_EQ(recs[1].pk_sha256_after, pk_sha256_hex(read().first));

    log::Capture cap;
    auto n = verify_transcript(setup());
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2u);
    EXPECT_TRUE(
        cap.contains(log::Level::Info, "[MPC] Transcript verified: 2 contribution(s), latest by 'B'"));
}

TEST_F(Ceremony, OnlyDeltaHAndLChangeAndTheNewKeysProve) {
    // Starting from known keys gives a fixed "before" state to compare with the file after one
    // contribution.
    ASSERT_TRUE(save_trusted_setup(setup(), test::keys().proving_key, test::keys().verifying_key));
    const auto before = fields(test::keys().proving_key);
    ASSERT_TRUE(mpc_contribute(setup(), "c"));
    const auto [pk, vk] = read();
    EXPECT_EQ(vk, pk.vk);
    const auto after = fields(pk);
    for (const auto& [name, points] : before) {
        const bool changes =
            name == "delta_g1" || name == "delta_g2" || name == "h_query" || name == "l_query";
        // The sizes must agree before the loop indexes both lists. It is an ASSERT because going
        // on after a mismatch could read past the end of the shorter one.
        ASSERT_EQ(points.size(), after.at(name).size()) << name;
        for (size_t i = 0; i < points.size(); ++i) {
            // A point whose first serialized byte is 0x40 is expected to stay as it was even in
            // the four changing fields, so it falls to the equality branch together with all
            // points of the other fields.
            if (changes && points[i][0] != 0x40)
                EXPECT_NE(points[i], after.at(name)[i]) << name << i;
            else
                EXPECT_EQ(points[i], after.at(name)[i]) << name << i;
        }
    }
    // The contributed key must still make proofs that verify with its own verifying key. The old
    // verifying key must refuse the same proof for the same amount, 77, because it still holds the
    // old delta.
    const auto proof = create_zk_burn_proof(77, test::bytes_from(8), test::bytes_from(9), pk);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(verify_zk_burn_proof_with(vk, *proof, 77));
    EXPECT_FALSE(verify_zk_burn_proof_with(test::keys().verifying_key, *proof, 77));
}

TEST_F(Ceremony, VerificationRefusals) {
    // Turns the outcome into one string, so each state of the files below can be checked with a
    // single comparison.
    auto error_of = [&] {
        auto r = verify_transcript(setup());
        return r ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(error_of(), "No transcript found at " + transcript().string());

    ASSERT_TRUE(mpc_contribute(setup(), "A"));
    const std::string good = test::read_all(transcript());
    const auto rec = read_transcript(good)->back();

    // An empty list parses without error, so this refusal comes from a check of its own after
    // parsing.
    test::write_all(transcript(), "[]");
    EXPECT_EQ(error_of(), "Transcript is empty — setup has not been contributed to yet");

    // The hash comparison is exact on letter case: the same digits in upper case count as a
    // mismatch. The cast to unsigned char is needed because toupper is undefined for negative char
    // values.
    std::string upper = rec.pk_sha256_after;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    test::write_all(transcript(), write_transcript({{"A", upper, 1}}));
    EXPECT_EQ(error_of(), "Transcript mismatch: last recorded pk_sha256=" + upper +
                              " but current file hash=" + rec.pk_sha256_after +
                              ". The setup file may have been tampered with.");
}

// A transcript that is there but does not parse refuses a contribution as it refuses a
// verification, with a text that names the file, and neither file changes: a contribution never
// drops the records it cannot read.
TEST_F(Ceremony, UnparseableTranscriptIsRefusedAndKept) {
    ASSERT_TRUE(mpc_contribute(setup(), "A"));
    const std::string good = test::read_all(transcript());
    std::string wrong_type = good;
    // The 18 is the length of the searched text, so ts points at the first digit of the time. The
    // first insert puts a quote there, and only then does find look for the line end, so the
    // closing quote lands after the last digit. The number becomes a string that ends at column
    // 34: 4 spaces, 18 characters of key and 12 of quoted value.
    const size_t ts = wrong_type.find("\"timestamp_unix\": ") + 18;
    wrong_type.insert(ts, "\"").insert(wrong_type.find('\n', ts), "\"");
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "expected ident at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"contributor": "a", "pk_sha256_after": "h", "timestamp_unix": 1})",
         "invalid type: map, expected a sequence at line 1 column 0"},
        {wrong_type,
         "invalid type: string \"" + wrong_type.substr(ts + 1, 10) + "\", expected u64 at line 5 column 34"},
        {good.substr(0, good.size() / 2), "EOF while parsing a string at line 4 column 49"},
        {"[\"\xff\"]", "stream did not contain valid UTF-8"},
    };
    // One snapshot serves all cases, since no refused contribution may alter the setup file.
    const std::string setup_bytes = test::read_all(setup());
    for (const auto& [text, reason] : cases) {
        test::write_all(transcript(), text);
        const std::string error = "Invalid transcript at " + transcript().string() + ": " + reason;
        auto c = mpc_contribute(setup(), "B");
        ASSERT_FALSE(c) << text;
        EXPECT_EQ(c.error().message, error);
        auto v = verify_transcript(setup());
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().message, error);
        EXPECT_EQ(test::read_all(transcript()), text);
        EXPECT_EQ(test::read_all(setup()), setup_bytes);
    }
    // Refused before the setup file is made, too.
    std::filesystem::remove(setup());
    // The last unparseable transcript of the loop is still in place here, so the contribution has
    // to fail on it although there is no setup file.
    EXPECT_FALSE(mpc_contribute(setup(), "B"));
    EXPECT_FALSE(std::filesystem::exists(setup()));
}

TEST_F(Ceremony, TamperedKeysAreRefusedEvenWithAMatchingHash) {
    ASSERT_TRUE(mpc_contribute(setup(), "A"));
    const auto [pk, vk] = read();
    // Stores the given keys with a transcript whose hash fits them, so the hash check passes and a
    // refusal must come from the consistency checks behind it. An ASSERT in here leaves only the
    // lambda, not the test.
    auto rewrite = [&](const g16::ProvingKey& p, const g16::VerifyingKey& v) {
        ASSERT_TRUE(save_trusted_setup(setup(), p, v));
        test::write_all(transcript(), write_transcript({{"A", pk_sha256_hex(p), 1}}));
    };
    // Three times the old delta is still a well-formed point of the group, so the file reads
    // normally and only the relation to the other delta values is broken.
    const auto other_delta = (pk.vk.delta_g2.projective() * Fr::from_u64(3)).affine();

    // The stand-alone verifying key is not covered by the hash.
    g16::VerifyingKey bad_vk = vk;
    bad_vk.delta_g2 = other_delta;
    rewrite(pk, bad_vk);
    auto r = verify_transcript(setup());
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message,
        "Trusted setup file is inconsistent: the verifying key stored after the proving key differs from the "
        "proving key's own copy");

    // Delta in G2 changed in both copies, the transcript updated to match: the pairing check refuses.
    g16::ProvingKey bad_pk = pk;
    bad_pk.vk.delta_g2 = other_delta;
    // Passing the key's own copy as the stand-alone one makes both copies agree, which gets past
    // the check tested above and leaves only the comparison of G1 with G2.
    rewrite(bad_pk, bad_pk.vk);
    r = verify_transcript(setup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Trusted setup file is inconsistent: delta in G1 does not match delta in G2");
    // Nobody contributes on top of such a file, and the refusal changes nothing.
    const std::string before = test::read_all(setup());
    EXPECT_FALSE(mpc_contribute(setup(), "B"));
    EXPECT_EQ(test::read_all(setup()), before);

    // With the untouched keys the same helper yields a file that verifies, so the refusals above
    // were caused by the changed delta and not by the rewriting.
    rewrite(pk, vk);
    EXPECT_TRUE(verify_transcript(setup()));
}

TEST_F(Ceremony, StartGate) {
    const std::string tail =
        ". Run 'vorn-node mpc-contribute' with at least 3 independent parties before starting a "
        "public node.";
    // Here m is the minimum number of contributions the gate demands.
    auto gate = [&](uint64_t m) {
        auto r = ceremony_gate(setup(), m);
        return r ? std::string("ok") : r.error().message;
    };
    {
        log::Capture cap;
        // A minimum of 0 passes although no transcript exists yet, and leaves a warning in the
        // log. The same state is refused just below with a minimum of 3.
        EXPECT_EQ(gate(0), "ok");
        EXPECT_TRUE(cap.contains(log::Level::Warn,
                                 "[MPC] min_contributions=0 — ceremony enforcement disabled. "
                                 "NEVER use this setting on a public network."));
    }
    EXPECT_EQ(gate(3), "ZK trusted-setup ceremony check failed: No transcript found at " +
                           transcript().string() + tail);

    ASSERT_TRUE(mpc_contribute(setup(), "A"));
    ASSERT_TRUE(mpc_contribute(setup(), "B"));
    // The transcript itself is valid here, so the message is about the count: 3 required less 2
    // present gives the "1 more" in the text.
    EXPECT_EQ(gate(3),
              "FATAL: ZK trusted-setup has only 2 contribution(s) but 3 are required. Run 'vorn-node "
              "mpc-contribute --contributor <name>' with 1 more independent parties, then restart. The "
              "transcript is at '" +
                  transcript().string() + "'.");
    {
        log::Capture cap;
        EXPECT_EQ(gate(2), "ok");
        EXPECT_TRUE(
            cap.contains(log::Level::Info, "[MPC] Ceremony verified: 2/2 required contribution(s) present."));
    }

    // Another valid setup in place of the contributed one.
    ASSERT_TRUE(save_trusted_setup(setup(), test::keys().proving_key, test::keys().verifying_key));
    // The transcript still lists two contributions, fewer than the 3 asked for, yet the mismatch
    // is what gets reported: the transcript is verified before its records are counted.
    const std::string g = gate(3);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The hashes that follow the prefix are not compared.
    EXPECT_EQ(
        g.rfind("ZK trusted-setup ceremony check failed: Transcript mismatch: last recorded pk_sha256=", 0),
        0u)
        << g;
    EXPECT_TRUE(g.ends_with(tail));
    // The number in the advice follows the minimum passed in, here 7, and is not fixed at 3.
    EXPECT_EQ(ceremony_check_error(Error("x"), 7).message,
              "ZK trusted-setup ceremony check failed: x. Run 'vorn-node mpc-contribute' with at least 7 "
              "independent "
              "parties before starting a public node.");
}

}  // namespace
}  // namespace vorn::consensus::zkb
