// Agent onboarding: Bootstrap through the agent registry, manifests and capability records.
#include <gtest/gtest.h>

#include "state/agent_onboard_records.h"
#include "state/fee_records.h"
#include "vm/programs/agent_fixture.h"
#include "vm/programs/common.h"
#include "vm/programs/lamport_guard.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using state::AgentAccountState;
using state::AgentManifest;

// Encodes a u32 count and then each tag as a little-endian u32, keeping order and duplicates: {5,
// 5} takes 4 + 2 * 4 = 12 bytes.
core::Bytes tag_bytes(const std::vector<uint32_t>& tags) {
    core::Bytes out = u32_le(static_cast<uint32_t>(tags.size()));
    for (uint32_t t : tags) out = cat(out, u32_le(t));
    return out;
}

// The defaults give a valid Bootstrap of 163 bytes: 123 fixed bytes, two 4-byte tags and one
// 32-byte program id. The repeated tag 5 has to reach the manifest twice. Designated initialisers
// must follow the declaration order.
struct BootstrapArgs {
    uint64_t daily_limit = 1000;
    uint64_t fee = 250;
    std::vector<uint32_t> tags = {5, 5};
    std::vector<core::Pubkey> programs = {SYSTEM_PROGRAM};
    uint8_t unread = 0;  // bytes 9 and 10
};

// Layout: instruction tag at byte 0, daily limit at 1 to 8, two unread bytes, fee at 11 to 18, tag
// count at 19 to 22, then the tags, program count, program ids and three 32-byte hashes. The
// refusal tests cut and overwrite data at these offsets, so a change here must be carried over to
// them.
core::Bytes bootstrap_data(const BootstrapArgs& a) {
    core::Bytes d = cat(cat({0}, u64_le(a.daily_limit)), {a.unread, a.unread});
    d = cat(cat(d, u64_le(a.fee)), tag_bytes(a.tags));
    d = cat(d, u32_le(static_cast<uint32_t>(a.programs.size())));
    for (const auto& p : a.programs) d = cat(d, key_bytes(p));
    // 0x11 and 0x22 become the manifest's two bootstrap hashes and 0x33 its manifest hash, as
    // manifest_record expects; distinct values expose a swap.
    for (uint8_t h : {0x11, 0x22, 0x33}) d = cat(d, key_bytes(repeated_id(h)));
    return d;
}

// Fee at bytes 1 to 8, tag count at 9 to 12, the tags, then a 32-byte hash: 45 bytes plus 4 per
// tag. The default hash 0x44 differs from the 0x33 in manifest_record, so a manifest that kept its
// old hash fails the comparison.
core::Bytes update_data(uint64_t fee, const std::vector<uint32_t>& tags, uint8_t hash = 0x44) {
    return cat(cat(cat({1}, u64_le(fee)), tag_bytes(tags)), key_bytes(repeated_id(hash)));
}

core::Bytes index_data(uint32_t tag) {
    return cat({2}, u32_le(tag));
}

// The uint8_t members are account indexes for an instruction's account list; the keys name the
// same accounts in the ledger and in expected writes. A test that builds on the writes of a run
// must pass them to h.commit first.
struct Onboard : ::testing::Test {
    const core::Pubkey agent_key_ = repeated_id(0x02), owner_key_ = repeated_id(0x01),
                       agent_pda_ = repeated_id(0xA0), manifest_pda_ = repeated_id(0xC0),
                       cap_pda_ = repeated_id(0xD0);
    ProgramHarness h;
    uint8_t agent_signer = 0, owner = 0, agent = 0, manifest = 0, registry = 0, cap = 0;

    void SetUp() override {
        agent_signer = h.signer(agent_key_, account(1000));
        owner = h.signer(owner_key_, account(1000));
        // This key, the manifest's and the capability record's get an index but no account, so
        // they start absent, as new records require.
        agent = h.key(agent_pda_);
        manifest = h.key(manifest_pda_);
        registry = h.key(AGENT_REGISTRY_PROGRAM);
        cap = h.key(cap_pda_);
        // The program's id is the fee-state account's key; that account exists on every chain.
        core::Account fees;
        fees.data = state::encode_fee_state({1000, 0});
        h.put(FEE_STATE_ACCOUNT_ID, fees);
    }

    // Builds a manifest with the hashes that bootstrap_data sends. Leaving out agent_pda means the
    // fixture's agent. created_slot is read from h.slot at the time of the call, so the order
    // matters when a test changes the slot.
    AgentManifest manifest_record(std::vector<uint32_t> tags, uint64_t fee, uint32_t version = 1,
                                  const core::Pubkey& agent_pda = {}) const {
        AgentManifest m;
        m.agent_pda = agent_pda == core::Pubkey{} ? agent_pda_ : agent_pda;
        m.bootstrap_hash_a = repeated_id(0x11);
        m.bootstrap_hash_b = repeated_id(0x22);
        m.capability_tags = std::move(tags);
        m.fee = fee;
        m.manifest_hash = repeated_id(0x33);
        m.version = version;
        m.created_slot = h.slot;
        return m;
    }
    static core::Account manifest_account(const AgentManifest& m, uint64_t lamports = 0) {
        core::Account a = account(lamports, AGENT_ONBOARD_PROGRAM);
        a.data = state::encode_agent_manifest(m);
        return a;
    }
    // A registered agent in agent_pda and its manifest in manifest_pda.
    void onboarded(bool self_sovereign, std::vector<uint32_t> tags = {5, 9}, uint64_t fee = 250) {
        // One key in both roles makes agent_record set self_sovereign; otherwise owner_key_
        // controls the agent. Both accounts go straight into the ledger without a Bootstrap, and a
        // second call puts the manifest back to version 1.
        h.put(agent_pda_,
              agent_account(agent_record(self_sovereign ? agent_key_ : owner_key_, agent_key_, 1000,
                                         {SYSTEM_PROGRAM}, static_cast<uint64_t>(h.unix_time)),
                            0));
        h.put(manifest_pda_, manifest_account(manifest_record(std::move(tags), fee)));
    }
    // Stores the account and returns its index. Calling h.key without an account stores nothing,
    // which is how the tests name a missing one.
    uint8_t add(uint8_t id, core::Account a) { return h.key(repeated_id(id), std::move(a)); }
};

TEST_F(Onboard, TagsAreCheckedFirstUnderTheFeeStateKey) {
    // The first case has no accounts either, yet the error is about the data. In {255, 1} the type
    // comes from the first byte alone; a 16-bit read would report 511.
    const ErrorCase cases[] = {
        {{}, {}, "AgentOnboard: empty instruction data"},
        {{agent}, {3}, "AgentOnboard: unsupported instruction type 3"},
        {{agent}, {255, 1}, "AgentOnboard: unsupported instruction type 255"},
    };
    expect_errors(h, AGENT_ONBOARD_PROGRAM, cases);
}

TEST_F(Onboard, BootstrapRegistersTheAgentAndWritesItsManifest) {
    auto out =
        h.run(AGENT_ONBOARD_PROGRAM, {agent, manifest, owner, agent_signer, registry}, bootstrap_data({}));
    const auto agent_rec =
        agent_record(owner_key_, agent_key_, 1000, {SYSTEM_PROGRAM}, static_cast<uint64_t>(h.unix_time));
    // Exactly these two writes are accepted, so a change to a signer or to the fee-state account
    // would fail here too.
    EXPECT_TRUE(wrote_exactly(out, {{agent_pda_, agent_account(agent_rec, 0)},
                                    {manifest_pda_, manifest_account(manifest_record({5, 5}, 250))}}));
    // The registry's line comes first because the registration runs nested inside Bootstrap, which
    // logs its own line afterwards.
    EXPECT_TRUE(logged_exactly(
        out,
        {"[Agent Registry] Registered agent identity at [a0, a0, a0, a0] (owner: [01, 01, 01, 01], "
         "agent_key: "
         "[02, 02, 02, 02])",
         "[AgentOnboard] Bootstrap: agent [a0, a0, a0, a0] manifest [c0, c0, c0, c0] form=human-authorized "
         "caps=[5, 5] fee=250"}));

    // No tags, no programs: exactly 123 bytes, whatever bytes 9 and 10 hold; self-sovereign.
    const core::Bytes minimal =
        bootstrap_data({.daily_limit = 3, .fee = 0, .tags = {}, .programs = {}, .unread = 0xFF});
    // 1 tag + 8 limit + 2 unread + 8 fee + 4 tag count + 4 program count + 3 * 32 hash bytes =
    // 123. BootstrapRefusals checks that 122 is too short.
    ASSERT_EQ(minimal.size(), 123u);
    // The same signer fills the owner and agent key positions, and that equality makes the agent
    // self-sovereign.
    out = h.run(AGENT_ONBOARD_PROGRAM, {agent, manifest, agent_signer, agent_signer, registry}, minimal);
    ASSERT_TRUE(out.status) << out.error();
    const auto& m = out.writes.at(manifest_pda_);
    EXPECT_EQ(m.data.size(), 157u);
    EXPECT_EQ(state::decode_agent_manifest(m.data), manifest_record({}, 0));
    EXPECT_TRUE(state::decode_agent_account_state(out.writes.at(agent_pda_).data)->self_sovereign);
    EXPECT_TRUE(out.logged("form=self-sovereign caps=[] fee=0"));
}

TEST_F(Onboard, BootstrapRefusals) {
    const core::Bytes good = bootstrap_data({});
    const core::Bytes minimal = bootstrap_data({.tags = {}, .programs = {}});
    core::Bytes huge_tags = minimal;
    // Sets the tag count to 4294967295. In 32-bit arithmetic 23 + 4 * count would wrap to 19 and
    // seem to fit the 123 bytes, so the length check must hold for counts this large.
    huge_tags[19] = huge_tags[20] = huge_tags[21] = huge_tags[22] = 0xFF;
    core::Bytes huge_programs = minimal;
    // With no tags the program count sits at bytes 23 to 26. Here 27 + 32 * count + 96 would wrap
    // to 91 in 32 bits, again below 123.
    huge_programs[23] = huge_programs[24] = huge_programs[25] = huge_programs[26] = 0xFF;
    const uint8_t registered = add(0xA1, agent_account(agent_record(owner_key_, agent_key_, 1, {}, 0), 0));
    // Holds lamports but no agent record; a balance alone makes an account unfit for a new record.
    const uint8_t funded = add(0xA2, account(70));
    const uint8_t occupied = add(0xC1, manifest_account(manifest_record({1}, 1)));
    const uint8_t system = h.key(SYSTEM_PROGRAM);
    const uint8_t fees = h.key(FEE_STATE_ACCOUNT_ID);
    const std::string rest = "AgentOnboard Bootstrap: allowed_programs or hashes truncated";
    // The cuts fall just before a boundary: 22 bytes lose the last byte of the tag count, 26 the
    // last byte of the single tag, and 122 the last hash byte. Where agent is passed twice, the
    // account is absent at the start, so it is refused as the manifest because the nested
    // registration has just written to it.
    const ErrorCase cases[] = {
        {{agent, manifest, owner, agent_signer},
         good,
         "AgentOnboard Bootstrap: need [agent_pda, manifest_pda, owner_key, agent_key, "
         "AGENT_REGISTRY_PROGRAM]"},
        {{agent, manifest, owner, agent_signer, registry},
         first(good, 22),
         "AgentOnboard Bootstrap: ix.data too short"},
        {{agent, manifest, owner, agent_signer, registry},
         first(bootstrap_data({.tags = {1}}), 26),
         "AgentOnboard Bootstrap: capability_tags truncated"},
        {{agent, manifest, owner, agent_signer, registry},
         huge_tags,
         "AgentOnboard Bootstrap: capability_tags truncated"},
        {{agent, manifest, owner, agent_signer, registry}, first(minimal, 122), rest},
        {{agent, manifest, owner, agent_signer, registry}, huge_programs, rest},
        {{agent, manifest, owner, agent_signer, registry}, first(good, good.size() - 1), rest},
        // The registration goes to the agent registry only.
        {{agent, manifest, owner, agent_signer, system},
         good,
         "AgentOnboard Bootstrap: AGENT_REGISTRY_PROGRAM account [00, 00, 00, 00] is not the agent registry"},
        {{agent, manifest, owner, agent_signer, fees},
         good,
         "AgentOnboard Bootstrap: AGENT_REGISTRY_PROGRAM account [7e, 7e, 7e, 7e] is not the agent registry"},
        // The registry's own errors pass through unchanged.
        {{registered, manifest, owner, agent_signer, registry},
         good,
         "Register Agent: agent_pda [a1, a1, a1, a1] cannot hold a new record"},
        {{funded, manifest, owner, agent_signer, registry},
         good,
         "Register Agent: agent_pda [a2, a2, a2, a2] cannot hold a new record"},
        // The manifest is a new record in an account of its own.
        {{agent, occupied, owner, agent_signer, registry},
         good,
         "AgentOnboard Bootstrap: manifest_pda [c1, c1, c1, c1] cannot hold a new record"},
        {{agent, agent, owner, agent_signer, registry},
         good,
         "AgentOnboard Bootstrap: manifest_pda [a0, a0, a0, a0] cannot hold a new record"},
        {{agent, fees, owner, agent_signer, registry},
         good,
         "AgentOnboard Bootstrap: manifest_pda [7e, 7e, 7e, 7e] cannot hold a new record"},
    };
    expect_errors(h, AGENT_ONBOARD_PROGRAM, cases);
}

// Whatever names the fee-state account, it stays as the executor wrote it: on a chain where it does
// not exist yet, the lamport guard refuses the instruction that would create it.
TEST_F(Onboard, TheFeeStateAccountIsNoRecordAccount) {
    // While SetUp's fee state is present, the program itself refuses the account as occupied.
    // Erasing it lets the instruction get as far as the write, where the guard steps in.
    h.ledger.accounts.erase(FEE_STATE_ACCOUNT_ID);
    const uint8_t fees = h.key(FEE_STATE_ACCOUNT_ID);
    EXPECT_TRUE(fails_with(
        h.run(AGENT_ONBOARD_PROGRAM, {agent, fees, owner, agent_signer, registry}, bootstrap_data({})),
        LAMPORT_GUARD_FEE_STATE_ERROR));
    // IndexCapability needs a registered agent and a manifest with tag 5, or it would fail before
    // reaching the guard.
    onboarded(false);
    EXPECT_TRUE(fails_with(h.run(AGENT_ONBOARD_PROGRAM, {fees, manifest, agent, owner}, index_data(5)),
                           LAMPORT_GUARD_FEE_STATE_ERROR));
    // UpdateManifest changes an existing manifest and creates none, so it stops at the missing
    // account before the guard matters.
    EXPECT_TRUE(fails_with(h.run(AGENT_ONBOARD_PROGRAM, {fees, agent, owner}, update_data(1, {})),
                           "AgentOnboard UpdateManifest: manifest_pda not found"));
}

// A Bootstrap that fails after the nested registration leaves no agent behind.
TEST(OnboardTransactions, AFailedBootstrapLeavesNothing) {
    // Goes through execute_transaction with a signed transaction, since dropping the writes of a
    // failed transaction is what is being checked.
    MapSource ledger;
    const Keypair payer = keypair(9);
    const core::Pubkey agent_pda = repeated_id(0xA0), manifest_pda = repeated_id(0xC0);
    ledger.accounts[payer.pub()] = account(10000);
    core::Account fees;
    fees.data = state::encode_fee_state({0, 0});
    ledger.accounts[FEE_STATE_ACCOUNT_ID] = fees;
    core::Account occupied = account(0, AGENT_ONBOARD_PROGRAM);
    // One byte of data is enough to occupy the account; it need not decode as a manifest.
    occupied.data = {1};
    ledger.accounts[manifest_pda] = occupied;
    // keys: 0 payer (owner and agent key), 1 agent account, 2 manifest, 3 registry, 4 onboarding
    const auto tx =
        signed_tx({payer}, {agent_pda, manifest_pda, AGENT_REGISTRY_PROGRAM, AGENT_ONBOARD_PROGRAM},
                  {ix(4, {1, 2, 0, 0, 3}, bootstrap_data({}))}, 0);
    WorkingState ws(ledger);
    state::FeeState fee;
    EXPECT_EQ(execute_transaction(ws, tx, 10, ZERO_KEY, fee).error().message,
              "AgentOnboard Bootstrap: manifest_pda [c0, c0, c0, c0] cannot hold a new record");
    // The nested registration had already written this account, so its absence shows that the
    // write was undone.
    EXPECT_FALSE(ws.get_account(agent_pda));
    EXPECT_EQ(ws.get_account(manifest_pda), occupied);
}

TEST_F(Onboard, UpdateManifestByTheControllingKey) {
    onboarded(false);
    // The owner signs for an agent that is not self-sovereign. Version 1 becomes 2, the tags, fee
    // and hash are replaced, the other fields keep their stored values, and the agent account is
    // read but not written.
    auto out = h.run(AGENT_ONBOARD_PROGRAM, {manifest, agent, owner}, update_data(99, {7}));
    AgentManifest want = manifest_record({7}, 99, 2);
    want.manifest_hash = repeated_id(0x44);
    EXPECT_TRUE(wrote_exactly(out, {{manifest_pda_, manifest_account(want)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[AgentOnboard] UpdateManifest: agent [a0, a0, a0, a0] → v2 caps=[7] fee=99"}));

    // A self-sovereign agent's manifest: its agent key, not its owner.
    onboarded(true);
    const std::string unauthorized =
        "AgentOnboard UpdateManifest: unauthorized signer for agent [a0, a0, a0, a0]";
    EXPECT_TRUE(
        fails_with(h.run(AGENT_ONBOARD_PROGRAM, {manifest, agent, owner}, update_data(1, {})), unauthorized));
    // The version is 2 again because onboarded(true) stored a new version 1 manifest. An empty tag
    // list is accepted.
    out = h.run(AGENT_ONBOARD_PROGRAM, {manifest, agent, agent_signer}, update_data(1, {}));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_TRUE(out.logged("→ v2 caps=[] fee=1"));
}

TEST_F(Onboard, UpdateManifestRefusals) {
    onboarded(false);
    const uint8_t missing = h.key(repeated_id(0xC1));
    // Well-formed manifest bytes under another program, so the account's owner is the ground for
    // refusal.
    core::Account not_manifest = manifest_account(manifest_record({5}, 1));
    not_manifest.owner = SYSTEM_PROGRAM;
    const uint8_t foreign_manifest = add(0xC2, not_manifest);
    core::Account cut = manifest_account(manifest_record({5}, 1));
    cut.data.pop_back();
    const uint8_t cut_manifest = add(0xC3, cut);
    // One more update would wrap the u32 version to 0, so it has to be refused.
    const uint8_t maxed = add(0xC4, manifest_account(manifest_record({5}, 1, UINT32_MAX)));
    const uint8_t no_agent = h.key(repeated_id(0xA1));
    // Copies the account stored by onboarded, so that call must come first. The registry stays its
    // owner, and only the missing byte makes it fail.
    core::Account cut_agent_account = *h.get(agent_pda_);
    cut_agent_account.data.pop_back();
    const uint8_t cut_agent = add(0xA2, cut_agent_account);
    // Another agent, with a manifest of its own.
    const uint8_t other_agent = add(0xA3, agent_account(agent_record(owner_key_, agent_key_, 1, {}, 0), 0));
    // Both agents have the same owner and agent key, so the owner's signature suits either. Only
    // the agent_pda in the manifest, 0xA3 against 0xA0, tells them apart, and the crossed cases
    // check that link.
    const uint8_t other_manifest = add(0xC5, manifest_account(manifest_record({5}, 1, 1, repeated_id(0xA3))));
    const uint8_t stranger = h.key(repeated_id(0x05));
    const core::Bytes upd = update_data(1, {3});
    const std::string unauthorized =
        "AgentOnboard UpdateManifest: unauthorized signer for agent [a0, a0, a0, a0]";
    // upd has 1 + 8 + 4 + 4 + 32 = 49 bytes. Twelve bytes end inside the tag count, 48 lose the
    // last hash byte, and the 13-byte input has a full count of 4294967295 with no tags after it.
    // An unauthorized error names the agent account passed in, not the one in the manifest.
    const ErrorCase cases[] = {
        {{manifest, agent}, upd, "AgentOnboard UpdateManifest: need [manifest_pda, agent_pda, signer_key]"},
        {{manifest, agent, owner}, first(upd, 12), "AgentOnboard UpdateManifest: ix.data too short"},
        {{manifest, agent, owner}, first(upd, 48), "AgentOnboard UpdateManifest: data truncated"},
        {{manifest, agent, owner},
         cat(first(upd, 9), {0xFF, 0xFF, 0xFF, 0xFF}),
         "AgentOnboard UpdateManifest: data truncated"},
        {{missing, agent, owner}, upd, "AgentOnboard UpdateManifest: manifest_pda not found"},
        {{foreign_manifest, agent, owner}, upd, "AgentOnboard UpdateManifest: not an AgentManifest account"},
        {{cut_manifest, agent, owner},
         upd,
         "AgentOnboard UpdateManifest: bad manifest: io error: unexpected end of file"},
        {{manifest, no_agent, owner}, upd, "AgentOnboard UpdateManifest: agent_pda not found"},
        {{manifest, cut_agent, owner},
         upd,
         "AgentOnboard UpdateManifest: bad AgentAccountState: io error: unexpected end of file"},
        {{manifest, agent, agent_signer}, upd, unauthorized},
        {{manifest, agent, stranger}, upd, unauthorized},
        // One agent's key with another agent's manifest, either way round.
        {{other_manifest, agent, owner}, upd, unauthorized},
        {{manifest, other_agent, owner},
         upd,
         "AgentOnboard UpdateManifest: unauthorized signer for agent [a3, a3, a3, a3]"},
        {{maxed, agent, owner}, upd, "AgentOnboard UpdateManifest: version overflow"},
    };
    expect_errors(h, AGENT_ONBOARD_PROGRAM, cases);
    // The controlling key must have signed.
    h.signers = {agent_key_};
    EXPECT_TRUE(fails_with(h.run(AGENT_ONBOARD_PROGRAM, {manifest, agent, owner}, upd), unauthorized));
}

// An agent record is trusted only in an account the agent registry owns: a record of the right
// shape written by any other program (a deployed one can write any bytes) names nobody.
TEST_F(Onboard, ForgedAgentRecordsAreRefused) {
    const core::Pubkey attacker_key = repeated_id(0x66);
    const uint8_t attacker = h.signer(attacker_key);
    // The record is well formed and names the signer as both owner and agent key, and the manifest
    // matches the agent and offers tag 5. The account's owner, 0x99 instead of the registry, is
    // what gets both instructions refused.
    const auto forged = agent_record(attacker_key, attacker_key, 0, {}, 0);
    h.put(agent_pda_, agent_account(forged, 0, repeated_id(0x99)));
    h.put(manifest_pda_, manifest_account(manifest_record({5}, 250)));
    EXPECT_TRUE(fails_with(h.run(AGENT_ONBOARD_PROGRAM, {manifest, agent, attacker}, update_data(0, {5})),
                           "AgentOnboard UpdateManifest: agent_pda is not a registered agent"));
    EXPECT_TRUE(fails_with(h.run(AGENT_ONBOARD_PROGRAM, {cap, manifest, agent, attacker}, index_data(5)),
                           "IndexCapability: agent_pda is not a registered agent"));
}

TEST_F(Onboard, IndexCapabilityWritesOneRecordPerAccount) {
    onboarded(false);
    // The manifest offers {5, 9}, so asking for 9 checks that the search goes past the first tag.
    // The fee of 250 in the record comes from the manifest, as the instruction carries only a tag.
    auto out = h.run(AGENT_ONBOARD_PROGRAM, {cap, manifest, agent, owner}, index_data(9));
    core::Account want = account(0, AGENT_ONBOARD_PROGRAM);
    want.data = state::encode_capability_record({9, agent_pda_, manifest_pda_, 250, h.slot});
    EXPECT_TRUE(wrote_exactly(out, {{cap_pda_, want}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[AgentOnboard] IndexCapability: agent [a0, a0, a0, a0] indexed tag=9 fee=250"}));
    // Without this commit the next run would find the capability account still absent and could
    // index tag 5 there.
    h.commit(out);

    // An occupied capability account is refused, the same record included.
    EXPECT_TRUE(fails_with(h.run(AGENT_ONBOARD_PROGRAM, {cap, manifest, agent, owner}, index_data(5)),
                           "IndexCapability: cap_record_pda [d0, d0, d0, d0] cannot hold a new record"));

    // A later UpdateManifest leaves the record with the fee it copied; emptied tags index nothing.
    h.slot = 43;
    auto update = h.run(AGENT_ONBOARD_PROGRAM, {manifest, agent, owner}, update_data(999, {}));
    ASSERT_TRUE(update.status) << update.error();
    EXPECT_FALSE(update.writes.contains(cap_pda_));
    h.commit(update);
    // want was built before the slot and the manifest changed, so the record must still show fee
    // 250 although the manifest now says 999.
    EXPECT_EQ(h.get(cap_pda_), want);
    // An unused account rules out the occupied refusal and leaves the tag check: 9 was offered
    // until the committed update emptied the list.
    const uint8_t fresh = h.key(repeated_id(0xD1));
    EXPECT_TRUE(fails_with(h.run(AGENT_ONBOARD_PROGRAM, {fresh, manifest, agent, owner}, index_data(9)),
                           "IndexCapability: capability_tag 9 not in agent's manifest"));
}

TEST_F(Onboard, IndexCapabilityRefusals) {
    // The agent is self-sovereign, so agent_signer is the right signer below and owner a wrong
    // one, the reverse of UpdateManifestRefusals.
    onboarded(true, {5, 9}, 250);
    const uint8_t missing = h.key(repeated_id(0xC1));
    core::Account not_manifest = manifest_account(manifest_record({5}, 1));
    not_manifest.owner = AGENT_REGISTRY_PROGRAM;
    const uint8_t foreign_manifest = add(0xC2, not_manifest);
    core::Account cut = manifest_account(manifest_record({5}, 1));
    cut.data.pop_back();
    const uint8_t cut_manifest = add(0xC3, cut);
    const uint8_t no_agent = h.key(repeated_id(0xA1));
    core::Account cut_agent_account = *h.get(agent_pda_);
    cut_agent_account.data.pop_back();
    const uint8_t cut_agent = add(0xA2, cut_agent_account);
    const uint8_t other_manifest = add(0xC5, manifest_account(manifest_record({5}, 1, 1, repeated_id(0xA3))));
    const uint8_t funded = add(0xD1, account(30));
    const uint8_t fees = h.key(FEE_STATE_ACCOUNT_ID);
    const std::string unauthorized = "IndexCapability: unauthorized signer for agent [a0, a0, a0, a0]";
    // {2, 5, 0, 0} is one byte short of the five needed. The last three cases are valid except for
    // the destination: one account holds lamports, one is the manifest itself, and one is the
    // fee-state account stored by SetUp.
    const ErrorCase cases[] = {
        {{cap, manifest, agent},
         index_data(5),
         "IndexCapability: need [cap_record_pda, manifest_pda, agent_pda, signer_key]"},
        {{cap, manifest, agent, agent_signer}, {2, 5, 0, 0}, "IndexCapability: ix.data too short"},
        {{cap, missing, agent, agent_signer}, index_data(5), "IndexCapability: manifest_pda not found"},
        {{cap, foreign_manifest, agent, agent_signer},
         index_data(5),
         "IndexCapability: manifest_pda is not an AgentManifest account"},
        {{cap, cut_manifest, agent, agent_signer},
         index_data(5),
         "IndexCapability: bad AgentManifest: io error: unexpected end of file"},
        {{cap, manifest, no_agent, agent_signer}, index_data(5), "IndexCapability: agent_pda not found"},
        {{cap, manifest, cut_agent, agent_signer},
         index_data(5),
         "IndexCapability: bad AgentAccountState: io error: unexpected end of file"},
        // Self-sovereign: its owner field does not authorise.
        {{cap, manifest, agent, owner}, index_data(5), unauthorized},
        {{cap, other_manifest, agent, agent_signer}, index_data(5), unauthorized},
        {{cap, manifest, agent, agent_signer},
         index_data(6),
         "IndexCapability: capability_tag 6 not in agent's manifest"},
        {{funded, manifest, agent, agent_signer},
         index_data(5),
         "IndexCapability: cap_record_pda [d1, d1, d1, d1] cannot hold a new record"},
        {{manifest, manifest, agent, agent_signer},
         index_data(5),
         "IndexCapability: cap_record_pda [c0, c0, c0, c0] cannot hold a new record"},
        {{fees, manifest, agent, agent_signer},
         index_data(5),
         "IndexCapability: cap_record_pda [7e, 7e, 7e, 7e] cannot hold a new record"},
    };
    expect_errors(h, AGENT_ONBOARD_PROGRAM, cases);
    // agent_key_ is passed but has not signed, and the owner's signature does not stand in for it.
    h.signers = {owner_key_};
    EXPECT_TRUE(fails_with(h.run(AGENT_ONBOARD_PROGRAM, {cap, manifest, agent, agent_signer}, index_data(5)),
                           unauthorized));
}

// Bootstrap, UpdateManifest and IndexCapability one after another, as a client would use them.
TEST_F(Onboard, OnboardingFlow) {
    // One key is both owner and agent key, so agent_signer can sign all three steps. Bootstrap and
    // UpdateManifest are committed because the next instruction reads the accounts they wrote.
    auto boot = h.run(AGENT_ONBOARD_PROGRAM, {agent, manifest, agent_signer, agent_signer, registry},
                      bootstrap_data({.fee = 10, .tags = {4}}));
    ASSERT_TRUE(boot.status) << boot.error();
    h.commit(boot);
    // Adds tag 8 and raises the fee from 10 to 20, so indexing tag 8 at fee 20 works only from the
    // updated manifest.
    auto update = h.run(AGENT_ONBOARD_PROGRAM, {manifest, agent, agent_signer}, update_data(20, {4, 8}));
    ASSERT_TRUE(update.status) << update.error();
    h.commit(update);
    auto index = h.run(AGENT_ONBOARD_PROGRAM, {cap, manifest, agent, agent_signer}, index_data(8));
    ASSERT_TRUE(index.status) << index.error();
    EXPECT_EQ(state::decode_capability_record(index.writes.at(cap_pda_).data),
              (state::CapabilityRecord{8, agent_pda_, manifest_pda_, 20, h.slot}));
    // Bootstrap wrote version 1 and the single update made it 2; indexing leaves the manifest's
    // version alone.
    EXPECT_EQ(state::decode_agent_manifest(h.get(manifest_pda_)->data)->version, 2u);
}

}  // namespace
}  // namespace vorn::vm::programs
