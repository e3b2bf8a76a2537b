// Keeps docs/programs.md, the client's reference of the built-in programs, true to the node.
//
// Without a node: the program ids, the derived keys, the compute units and the record sizes the
// document states are those of the node's own definitions and routines; every key of the examples
// is derived with the node's routines (Ed25519 keys from their seeds, hashes, derived keys, EVM
// addresses and signatures); every example instruction's fields encode to the bytes the document
// shows, which its layout table places field by field; the example transaction of the document's
// first section has the message, signature and JSON body the document shows.
//
// With a node (ProgramsDocOnNode): every example transaction, with the document's bytes, is signed
// and posted to a single validator in the order of the document; each must succeed or be refused
// with the document's exact text, and every account check must hold, record fields read at the
// offsets of the document's record tables. The document's tables of layouts and records are the
// only description of the bytes these tests use.
//
// A `?` in the document stands for a value to fill in: the tests fail and print the value.

#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "common/evm_signing.h"
#include "core/hash.h"
#include "crypto/fhe/processor.h"
#include "e2e/chain_client.h"
#include "e2e/programs_doc.h"
#include "node/http/json_body.h"
#include "state/a2a_records.h"
#include "state/agent_onboard_records.h"
#include "state/agent_registry_records.h"
#include "state/bot_market_records.h"
#include "state/bot_metrics_records.h"
#include "state/bot_nft_records.h"
#include "state/channel_records.h"
#include "state/credit_records.h"
#include "state/dispute_records.h"
#include "state/evm_bridge_records.h"
#include "state/fee_records.h"
#include "state/fhe_records.h"
#include "state/governance_records.h"
#include "state/ibo_records.h"
#include "state/intent_records.h"
#include "state/provenance_records.h"
#include "state/revenue_records.h"
#include "state/shielded_pool_state.h"
#include "state/sla_records.h"
#include "state/stable_records.h"
#include "state/token_records.h"
#include "state/zkml_records.h"
#include "vm/cost_table.h"
#include "vm/program_address.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/bot_governance.h"
#include "vm/programs/bot_market_accounts.h"
#include "vm/programs/channel.h"
#include "vm/programs/evm_bridge.h"
#include "vm/programs/revenue_accounts.h"
#include "vm/programs/sla.h"
#include "vm/programs/task_proofs.h"

namespace vorn::e2e {
namespace {

using namespace docs;

// ---- The document -------------------------------------------------------------------------------

struct Parsed {
    // The tables and JSON blocks stay available here because the tests look them up while they
    // walk the statements, and the line numbers in both point into the same text.
    Document doc;
    std::vector<Statement> statements;
};

// The document parsed, or why it could not be.
const Result<Parsed>& parsed() {
    // The document is read and parsed on the first call, and the result, a failure included, is
    // kept for the rest of the process. Each test asserts on it before using `->`, since a failed
    // result has no Parsed to reach.
    static const Result<Parsed> p = []() -> Result<Parsed> {
        const auto text = read_document();
        if (!text) return fail("cannot read " + document_path().string());
        auto doc = VORN_TRY(parse_document(*text));
        auto statements = VORN_TRY(parse_examples(doc));
        return Parsed{std::move(doc), std::move(statements)};
    }();
    return p;
}

std::string where(size_t line) {
    return fmt::format("docs/programs.md:{}", line);
}

// A value the document leaves to fill in, or one that differs from the node's: a failure that shows
// the node's value.
void expect_value(std::string_view stated, std::string_view computed, size_t line, std::string_view what) {
    // Compares as text, so the same bytes spelled another way count as different. The failure is
    // non-fatal: one run reports the other values to fill in as well. A stated "?" with a computed
    // "250" prints "fill in the ...: 250", while a stated "200" is reported as a contradiction.
    if (stated == computed) return;
    if (stated == "?")
        ADD_FAILURE() << where(line) << ": fill in the " << what << ": " << computed;
    else
        ADD_FAILURE() << where(line) << ": the " << what << " is " << computed << ", the document says "
                      << stated;
}

// The view borrows the characters, so the string behind `s` must outlive every use of the result.
core::ByteView view(std::string_view s) {
    return core::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A record table carries two arguments, the name and the size. Callers here know just the name, so
// the search compares the first argument alone and returns the first match, or null when no table
// has that name.
const Table* record_table(const Document& doc, std::string_view name) {
    for (const auto& t : doc.tables)
        if (t.kind == "record" && !t.args.empty() && t.args[0] == name) return &t;
    return nullptr;
}

// Returns null when the program has no such table, so callers must test the result before they
// read rows.
const Table* instructions_table(const Document& doc, std::string_view program) {
    return doc.find("instructions", {std::string(program)});
}

// ---- Derivations the programs make --------------------------------------------------------------

struct Derivation {
    // Program and label together identify an entry; both are compared as the document spells them.
    std::string_view program;
    std::string_view label;
    // The number of key seeds that follow the label. It must be compared with the vector's size
    // before `node` is called, because those functions index the vector without a check of their
    // own.
    size_t seeds;
    // A plain function pointer, which the entries can fill with lambdas because none of them
    // captures anything.
    core::Pubkey (*node)(const std::vector<core::Pubkey>&);
};

// An entry added here also needs a row in the derived-keys table and at least one example that
// uses it; DerivedKeysAreTheNodes fails on either omission. The seed count of an entry has to
// agree with the highest index its lambda reads: a count of 2 goes with `s[0], s[1]`.
const std::vector<Derivation>& derivations() {
    using namespace vm::programs;
    static const std::vector<Derivation> all = {
        {"CHANNEL_PROGRAM", "channel", 1, [](const auto& s) { return channel_key(s[0]); }},
        {"BOT_NFT_PROGRAM", "founder", 1, [](const auto& s) { return founder_position_key(s[0]); }},
        {"IBO_PROGRAM", "ibo", 1, [](const auto& s) { return ibo_account_key(s[0]); }},
        {"REVENUE_DIST_PROGRAM", "revenue_pool", 1, [](const auto& s) { return revenue_pool_key(s[0]); }},
        {"REVENUE_DIST_PROGRAM", "claim_cursor", 2,
         [](const auto& s) { return claim_cursor_key(s[0], s[1]); }},
        {"BOT_MARKET_PROGRAM", "amm_pool", 1, [](const auto& s) { return amm_pool_key(s[0]); }},
        {"BOT_MARKET_PROGRAM", "lp_position", 2, [](const auto& s) { return lp_position_key(s[0], s[1]); }},
        {"BOT_GOVERNANCE_PROGRAM", "vote", 2, [](const auto& s) { return vote_record_key(s[0], s[1]); }},
        {"ZKML_TEE_PROGRAM", "task_proof", 2, [](const auto& s) { return task_proof_key(s[0], s[1]); }},
        {"SLA_PROGRAM", "sla_violation", 2, [](const auto& s) { return sla_violation_key(s[0], s[1]); }},
        {"EVM_BRIDGE_PROGRAM", "evm_job", 2, [](const auto& s) { return evm_job_key(s[0], s[1]); }},
    };
    return all;
}

// The pointer leads into the static list, so it stays valid. Null means that the node derives
// nothing under this pair, even if the label exists for another program.
const Derivation* find_derivation(std::string_view program, std::string_view label) {
    for (const auto& d : derivations())
        if (d.program == program && d.label == label) return &d;
    return nullptr;
}

// ---- Records and their encoders -----------------------------------------------------------------

// The size the node's encoder gives a record with every list empty and no optional value.
const std::map<std::string, size_t, std::less<>>& encoder_sizes() {
    // The keys are the names the record tables use. RecordTablesHaveTheEncodersSizes checks both
    // directions: a table without an entry here fails, and so does an entry without a table.
    static const std::map<std::string, size_t, std::less<>> sizes = {
        {"BurnedSupplyRecord", state::encode_burned_supply({}).size()},
        {"TokenMint", state::encode_token_mint({}).size()},
        {"TokenAccount", state::encode_token_account({}).size()},
        {"StableBalance", state::encode_stable_balance({}).size()},
        {"VusdOracle", state::encode_vusd_oracle({}).size()},
        {"AccountingChannel", state::encode_accounting_channel({}).size()},
        {"AgentAccountState", state::encode_agent_account_state({}).size()},
        {"AgentManifest", state::encode_agent_manifest({}).size()},
        {"CapabilityRecord", state::encode_capability_record({}).size()},
        {"BotNftState", state::encode_bot_nft_state({}).size()},
        {"BotShareHolder", state::encode_bot_share_holder({}).size()},
        {"IboState", state::encode_ibo_state({}).size()},
        {"RevenuePoolState", state::encode_revenue_pool_state({}).size()},
        {"ClaimCursorState", state::encode_claim_cursor_state({}).size()},
        {"BotMetricsState", state::encode_bot_metrics_state({}).size()},
        {"AmmPool", state::encode_amm_pool({}).size()},
        {"LpPosition", state::encode_lp_position({}).size()},
        {"GovernanceProposal", state::encode_governance_proposal({}).size()},
        {"VoteRecord", state::encode_vote_record({}).size()},
        {"A2ASession", state::encode_a2a_session({}).size()},
        {"A2AStepRecord", state::encode_a2a_step_record({}).size()},
        {"IntentOrder", state::encode_intent_order({}).size()},
        {"AgentBid", state::encode_agent_bid({}).size()},
        {"AgentCreditState", state::encode_agent_credit_state({}).size()},
        {"DisputeRecord", state::encode_dispute_record({}).size()},
        {"SlaCommitment", state::encode_sla_commitment({}).size()},
        {"SlaViolation", state::encode_sla_violation({}).size()},
        {"ModelRegistration", state::encode_model_registration({}).size()},
        {"TeeRegistration", state::encode_tee_registration({}).size()},
        {"TaskProofRecord", state::encode_task_proof_record({}).size()},
        {"ModelProvenance", state::encode_model_provenance({}).size()},
        {"FinetuneStepRecord", state::encode_finetune_step({}).size()},
        {"EvmAgentBinding", state::encode_evm_agent_binding({}).size()},
        {"EvmJobRequest", state::encode_evm_job_request({}).size()},
        {"RelayerState", state::encode_relayer_state({}).size()},
        {"LweCiphertext", crypto::fhe::encode_lwe_ciphertext({}).size()},
        {"PrivateTaskRequest", state::encode_private_task_request({}).size()},
        {"PrivateTaskResult", state::encode_private_task_result({}).size()},
        {"ShieldedPoolState", state::encode_shielded_pool_state({}).size()},
    };
    return sizes;
}

// ---- Keys, values and transactions of the examples ----------------------------------------------

// The node's value of a key line (its derivation), as 64 hex digits.
Result<std::string> derive_key(const KeyDef& k, const Names& names) {
    // The first word of the derivation picks one of four forms: ed25519, sha256, fill or derive. A
    // line whose word count or quoting does not suit its form falls through to the final error.
    const auto& how = k.how;
    // The branches below read the first word without asking whether there is one.
    if (how.empty()) return fail("no derivation");
    // The seed is a single byte repeated 32 times: `ed25519 07` means the public key of the seed
    // made of 32 bytes 0x07. Anything but exactly one byte of hex is refused.
    if (how[0].text == "ed25519" && how.size() == 2) {
        auto b = parse_hex(how[1].text);
        if (!b || b->size() != 1) return fail("ed25519 XX");
        std::array<uint8_t, 32> seed;
        seed.fill((*b)[0]);
        return core::to_hex(core::ed25519_keypair_from_seed(seed).public_key);
    }
    // The hash covers the characters between the quotes and nothing else; an unquoted word is not
    // accepted as text.
    if (how[0].text == "sha256" && how.size() == 2 && how[1].quoted)
        return core::to_hex(core::sha256(view(how[1].text)));
    // Goes through the same "fill:" name that resolve_key understands, so a key line and an
    // account written in that form give the same bytes.
    if (how[0].text == "fill" && how.size() == 2) {
        auto k32 = VORN_TRY(resolve_key(names, "fill:" + how[1].text));
        return core::to_hex(k32);
    }
    // The words are `derive`, the program, the quoted label and then one or more seeds, hence the
    // minimum of four.
    if (how[0].text == "derive" && how.size() >= 4 && how[2].quoted) {
        const auto program = program_id(how[1].text);
        if (!program) return fail("no program " + how[1].text);
        std::vector<core::Pubkey> seeds;
        // A seed is looked up by name, so one that cannot be resolved at this point ends the
        // derivation with an error. Key lines that serve as seeds therefore have to come before
        // the line that uses them.
        for (size_t i = 3; i < how.size(); ++i) seeds.push_back(VORN_TRY(resolve_key(names, how[i].text)));
        // The parts are views of the label and of the elements of `seeds`. The seed vector is
        // filled completely first, because growing it afterwards could move the elements and leave
        // the views dangling.
        std::vector<core::ByteView> parts = {view(how[2].text)};
        for (const auto& s : seeds) parts.emplace_back(s);
        // This key is hashed from what the document states: the label, then the seeds in the
        // written order. It is compared below with the key from the node's dedicated function, so
        // a wrong label or seed order in the document cannot go unnoticed.
        const core::Pubkey generic = vm::hash_program_address(parts, *program);
        const Derivation* d = find_derivation(how[1].text, how[2].text);
        if (!d)
            return fail(fmt::format("the node derives nothing with \"{}\" for {}", how[2].text, how[1].text));
        // Has to come before the call through `node`, which would read past the end of a vector
        // that is too short.
        if (d->seeds != seeds.size())
            return fail(fmt::format("{} takes {} key seeds", how[2].text, d->seeds));
        const core::Pubkey node = d->node(seeds);
        // The failure shows both keys, which tells a wrong description of the seeds from a wrong
        // hex value on the key line; the latter is reported by define.
        if (node != generic)
            return fail(fmt::format("the stated seeds give {}, the node's derivation {}",
                                    core::to_hex(generic), core::to_hex(node)));
        return core::to_hex(node);
    }
    return fail("unknown derivation");
}

// The same one-byte seed rule as the ed25519 key lines, kept for signing seeds and for the faucet
// key of the local network.
std::array<uint8_t, 32> fill32(uint8_t b) {
    std::array<uint8_t, 32> a;
    a.fill(b);
    return a;
}

// Defines, into `names`, what a key, blob, EVM key or signature line states (the document's value;
// the node's where the document has "?"). `check` compares the document with the node's routines.
void define(const Statement& s, Names& names, std::map<std::string, test::EvmSecret>& evm_secrets,
            bool check) {
    // Transactions and checks match none of the four branches and are ignored, so callers can pass
    // each statement without sorting them first. When a branch gives up, the name stays undefined
    // or incomplete and later uses of it are likely to fail too.
    if (const auto* k = std::get_if<KeyDef>(&s)) {
        // Computed even when `check` is false, because a "?" needs the value and a broken
        // derivation should be reported in both modes.
        auto computed = derive_key(*k, names);
        if (!computed) {
            ADD_FAILURE() << where(k->line) << ": key " << k->name << ": " << computed.error().message;
            return;
        }
        if (check) expect_value(k->hex, *computed, k->line, "key " + k->name);
        core::Pubkey key{};
        // A stated value takes precedence over the computed one, so the statements that follow
        // work with the bytes a reader of the document would use. Only text that decodes to 32
        // bytes is copied, which keeps the copy within the key.
        auto b = parse_hex(k->hex == "?" ? *computed : k->hex);
        if (b && b->size() == 32) std::copy(b->begin(), b->end(), key.begin());
        names.keys[k->name] = key;
        // Keeping the seed is what lets signer() sign for this name; hashed, filled and derived
        // keys get none and cannot sign. The two dereferences hold because derive_key has already
        // accepted this line as exactly one byte of hex.
        if (k->how[0].text == "ed25519") names.seeds[k->name] = fill32(*parse_hex(k->how[1].text)->begin());
    } else if (const auto* blob = std::get_if<BlobDef>(&s)) {
        auto b = parse_hex(blob->hex);
        if (!b) {
            ADD_FAILURE() << where(blob->line) << ": blob " << blob->name << ": not hex";
            return;
        }
        // Blob lines with the same name add up in document order: two lines of 32 bytes each give
        // one value of 64 bytes. Defining the same statements twice into one `names` would
        // therefore double the blobs.
        auto& all = names.bytes[blob->name];
        all.insert(all.end(), b->begin(), b->end());
    } else if (const auto* evm = std::get_if<EvmDef>(&s)) {
        auto b = parse_hex(evm->secret);
        if (!b || b->size() != 1) {
            ADD_FAILURE() << where(evm->line) << ": evm secret XX";
            return;
        }
        // Stored under the name so that a later signature line can find the secret.
        evm_secrets[evm->name] = test::evm_secret((*b)[0]);
        const auto address = test::evm_address_of(evm_secrets[evm->name]);
        if (check) expect_value(evm->hex, core::to_hex(address), evm->line, "EVM address " + evm->name);
        // Unlike the key branch, this keeps the computed address even if the document states
        // another one. The signature branch compares the recovered signer with it.
        names.bytes[evm->name] = core::Bytes(address.begin(), address.end());
    } else if (const auto* sign = std::get_if<SignDef>(&s)) {
        // The signed text is described as typed values, encoded by the same routine as instruction
        // fields and joined without separators. The order of the list is therefore part of what is
        // signed.
        core::Bytes preimage;
        for (const auto& [type, value] : sign->preimage) {
            auto v = encode_value(names, type, value);
            if (!v) {
                ADD_FAILURE() << where(sign->line) << ": " << v.error().message;
                return;
            }
            preimage.insert(preimage.end(), v->begin(), v->end());
        }
        const auto digest = core::sha256(preimage);
        // The EVM key line has to stand above the signature line, since the secret is found by the
        // name it left behind.
        const auto it = evm_secrets.find(sign->evm);
        if (it == evm_secrets.end()) {
            ADD_FAILURE() << where(sign->line) << ": no EVM key " << sign->evm;
            return;
        }
        const auto signature = test::evm_sign(it->second, digest);
        // Starts as the computed signature, which remains in use when the document has no readable
        // one.
        core::Bytes stated(signature.begin(), signature.end());
        if (check) {
            expect_value(sign->hex, core::to_hex(signature), sign->line, "signature " + sign->name);
            // The length test must come first: the fixed-extent span below requires exactly that
            // many bytes, and building it from a shorter or longer value is undefined behaviour.
            if (auto doc_sig = parse_hex(sign->hex);
                doc_sig && doc_sig->size() == crypto::EVM_SIGNATURE_SIZE) {
                // The node recovers the signer from the document's bytes.
                stated = *doc_sig;
                // Recovery works from the document's own bytes and the digest, so it proves more
                // than the text comparison above: the stated signature is one from which the node
                // gets the stated signer.
                const auto recovered = crypto::evm_ecrecover(
                    std::span<const uint8_t, crypto::EVM_SIGNATURE_SIZE>(doc_sig->data(), doc_sig->size()),
                    digest);
                EXPECT_TRUE(recovered &&
                            core::Bytes(recovered->begin(), recovered->end()) == names.bytes[sign->evm])
                    << where(sign->line) << ": the signature does not recover " << sign->evm;
            }
        } else if (auto doc_sig = parse_hex(sign->hex)) {
            // Without checks the document's bytes are taken as they are, whatever their length;
            // text that is not hex leaves the computed signature in place.
            stated = *doc_sig;
        }
        // Assigned, not appended: a second signature line of the same name replaces the first,
        // where blob lines accumulate.
        names.bytes[sign->name] = stated;
    }
}

// The instruction's data, encoded from its fields.
Result<core::Bytes> encode_fields(const Instruction& ix, const Names& names) {
    // The encodings follow one another in field order with no padding, so a one-byte tag and an
    // eight-byte value give nine bytes. The first field that cannot be encoded ends the work, and
    // its line goes into the message.
    core::Bytes out;
    for (const auto& f : ix.fields) {
        auto v = encode_value(names, f.type, f.value);
        if (!v) return fail(fmt::format("line {}: {}", f.line, v.error().message));
        out.insert(out.end(), v->begin(), v->end());
    }
    return out;
}

// Each field of the example lies where the layout table places its row.
Status match_fields(const Instruction& ix, const std::vector<Placed>& placed, const Names& names) {
    // One index walks through the example's fields while the loop walks through the rows, and it
    // never goes back. Fields in another order than the layout's rows are thus refused, even if
    // the total size is right.
    size_t f = 0;
    for (const auto& row : placed) {
        // Several consecutive field lines may share one row if they carry its name. For a row of
        // 64 bytes and two 32-byte fields, the count goes 32, then 64, and the loop ends. A row of
        // zero bytes consumes no field line.
        size_t covered = 0;
        while (covered < row.size) {
            // The end test stands first so that the name is never read past the last field.
            if (f == ix.fields.size() || ix.fields[f].field != row.field)
                return fail(fmt::format("line {}: the layout's {} ({} bytes) has no field line of that name",
                                        row.line, row.field, row.size));
            // Only the length of the encoding matters here; the bytes themselves are compared
            // elsewhere. The index moves on even for an empty encoding, so the loop ends at the
            // latest when the fields run out.
            covered += VORN_TRY(encode_value(names, ix.fields[f].type, ix.fields[f].value)).size();
            ++f;
        }
        // The loop can overshoot. Two fields of 20 bytes in a row of 32 leave the count at 40,
        // which is an error although both names were right.
        if (covered != row.size)
            return fail(fmt::format("line {}: the fields named {} fill {} bytes, the layout {}", row.line,
                                    row.field, covered, row.size));
    }
    // Fields left after the last row would be bytes that the layout table does not describe.
    if (f != ix.fields.size())
        return fail(fmt::format("line {}: a field the layout lacks", ix.fields[f].line));
    return {};
}

// Only keys from ed25519 lines have a seed on record, so an example that names a derived or hashed
// key as signer gets an error instead of a keypair.
Result<core::Ed25519Keypair> signer(const Names& names, const std::string& name) {
    auto it = names.seeds.find(name);
    if (it == names.seeds.end())
        return fail(fmt::format("signer {} is no ed25519 key of the examples", name));
    return core::ed25519_keypair_from_seed(it->second);
}

// Where an example's instruction data come from: its hex line (the document's bytes) or its fields.
enum class DataFrom { Hex, Fields };

// The instructions of an example transaction, their accounts and programs named by key.
Result<std::vector<Ix>> instructions_of(const Transaction& tx, const Names& names, DataFrom from) {
    // The order of instructions and of the accounts within each is kept as written. The first name
    // or value that cannot be resolved fails the whole transaction, so no partial list is
    // returned.
    std::vector<Ix> out;
    for (const auto& ix : tx.instructions) {
        Ix built;
        built.program = VORN_TRY(resolve_key(names, ix.program));
        for (const auto& a : ix.accounts) built.accounts.push_back(VORN_TRY(resolve_key(names, a)));
        // Fields works while the document still has a "?" in the hex line, as the offline test
        // needs; Hex yields exactly the bytes that a reader would copy from the document.
        if (from == DataFrom::Fields) {
            built.data = VORN_TRY(encode_fields(ix, names));
        } else {
            auto data = parse_hex(ix.hex);
            if (!data) return fail(fmt::format("line {}: the instruction's hex is not filled in", ix.line));
            built.data = std::move(*data);
        }
        out.push_back(std::move(built));
    }
    return out;
}

// ---- Tests without a node -----------------------------------------------------------------------

TEST(ProgramsDoc, ProgramIdsAreTheNodes) {
    ASSERT_TRUE(parsed()) << parsed().error().message;
    const Table* t = parsed()->doc.find("program-ids", {});
    ASSERT_NE(t, nullptr);
    // Collected for the reverse check at the end: the rows prove that each listed id is right, the
    // set proves that no program is left out.
    std::set<std::string> listed;
    for (size_t r = 0; r < t->rows.size(); ++r) {
        const auto& row = t->rows[r];
        // A fatal assertion, because the cells are indexed right below and a short row would be
        // read out of bounds.
        ASSERT_GE(row.size(), 2u) << where(t->row_lines[r]);
        const std::string name = unwrap(row[0]);
        listed.insert(name);
        const auto id = program_id(name);
        ASSERT_TRUE(id) << where(t->row_lines[r]) << ": no program " << name;
        core::Pubkey stated{};
        // An id is written in one of two forms, either 32 characters in quotes or one byte
        // repeated, as in "32 × 0x05", which stands for 32 bytes 0x05.
        if (const size_t q = row[1].find('"'); q != std::string::npos) {
            const size_t end = row[1].find('"', q + 1);
            const std::string text = row[1].substr(q + 1, end - q - 1);
            // The text is copied into a key of fixed size, so its length has to be established
            // before the copy.
            ASSERT_EQ(text.size(), 32u) << where(t->row_lines[r]);
            std::copy(text.begin(), text.end(), stated.begin());
        } else {
            const std::string prefix = "32 × 0x";
            ASSERT_TRUE(row[1].starts_with(prefix)) << where(t->row_lines[r]) << ": " << row[1];
            // The multiplication sign takes more than one byte in UTF-8. Cutting at the prefix's
            // size() counts those bytes correctly, which a hand-counted number of characters would
            // not.
            auto b = parse_hex(row[1].substr(prefix.size()));
            ASSERT_TRUE(b && b->size() == 1) << where(t->row_lines[r]);
            stated.fill((*b)[0]);
        }
        EXPECT_EQ(core::to_hex(stated), core::to_hex(*id)) << where(t->row_lines[r]) << ": " << name;
    }
    // Fails when the node knows a program that the table does not list.
    for (const auto& p : program_ids()) EXPECT_TRUE(listed.contains(std::string(p.name))) << p.name;
}

TEST(ProgramsDoc, DerivedKeysAreTheNodes) {
    ASSERT_TRUE(parsed()) << parsed().error().message;
    const Table* t = parsed()->doc.find("derived-keys", {});
    ASSERT_NE(t, nullptr);
    // Pairs, because a label identifies a derivation only together with its program.
    std::set<std::pair<std::string, std::string>> listed;
    for (size_t r = 0; r < t->rows.size(); ++r) {
        const auto& row = t->rows[r];
        ASSERT_GE(row.size(), 3u) << where(t->row_lines[r]);
        const size_t q = row[1].find('"');
        ASSERT_NE(q, std::string::npos) << where(t->row_lines[r]);
        // Takes the text between the first two quotes. In `"vote", a, b` they stand at 0 and 5, so
        // the length is 5 - 0 - 1 = 4 and the label is vote.
        const std::string label = row[1].substr(q + 1, row[1].find('"', q + 1) - q - 1);
        const std::string program = unwrap(row[2]);
        EXPECT_NE(find_derivation(program, label), nullptr)
            << where(t->row_lines[r]) << ": the node derives no key with \"" << label << "\" for " << program;
        // The seeds after the label: one key seed per comma.
        if (const auto* d = find_derivation(program, label)) {
            // In `"vote", a, b` there are two commas, which matches the two key seeds of that
            // derivation. A comma anywhere else in the cell would be counted too, so the cell must
            // hold nothing but the seed list.
            EXPECT_EQ(static_cast<size_t>(std::count(row[1].begin(), row[1].end(), ',')), d->seeds)
                << where(t->row_lines[r]);
        }
        listed.emplace(program, label);
    }
    // Gathers what the key lines of the examples derive. A derivation that is merely tabulated,
    // with no example, has its seeds compared with the node's by no test.
    std::set<std::pair<std::string, std::string>> used;
    for (const auto& s : parsed()->statements)
        if (const auto* k = std::get_if<KeyDef>(&s); k && k->how[0].text == "derive" && k->how.size() > 2)
            used.emplace(k->how[1].text, k->how[2].text);
    // The node's list drives this loop, so a derivation added there fails here until the document
    // has both a row and an example for it.
    for (const auto& d : derivations()) {
        const std::pair<std::string, std::string> id{std::string(d.program), std::string(d.label)};
        EXPECT_TRUE(listed.contains(id)) << "the derived-keys table lacks " << d.program << " " << d.label;
        EXPECT_TRUE(used.contains(id)) << "no example derives a key with " << d.program << " " << d.label;
    }
}

TEST(ProgramsDoc, InstructionTablesGiveTheNodesComputeUnitsAndLayouts) {
    ASSERT_TRUE(parsed()) << parsed().error().message;
    const Document& doc = parsed()->doc;
    // Filled from the instruction tables and then used to find layout tables that belong to no
    // instruction.
    std::set<std::pair<std::string, std::string>> instructions;
    // Compared at the end with the number of program ids less two, so a new program id calls for
    // an instruction table as well.
    size_t tables = 0;
    for (const auto& t : doc.tables) {
        if (t.kind != "instructions") continue;
        ++tables;
        ASSERT_EQ(t.args.size(), 1u) << where(t.line);
        const auto id = program_id(t.args[0]);
        ASSERT_TRUE(id) << where(t.line);
        for (size_t r = 0; r < t.rows.size(); ++r) {
            const auto& row = t.rows[r];
            ASSERT_GE(row.size(), 3u) << where(t.row_lines[r]);
            // The cost routine receives at most a tag byte and, as its key list, the program's id
            // alone. The stated compute units are therefore checked as a matter of program and
            // tag, independent of accounts or further data.
            core::CompiledInstruction ix;
            // A dash marks an instruction without a tag; its data stay empty for the cost lookup.
            if (row[0] != "-") {
                const auto tag = parse_u64(row[0]);
                // The bound makes the cast to one byte lossless. A tag of 256 would otherwise wrap
                // to 0 and be priced as another instruction.
                ASSERT_TRUE(tag && *tag < 256) << where(t.row_lines[r]);
                ix.data = {static_cast<uint8_t>(*tag)};
            }
            EXPECT_EQ(row[2], std::to_string(vm::instruction_compute_cost(ix, {*id})))
                << where(t.row_lines[r]) << ": compute units of " << row[1];
            EXPECT_NE(doc.find("layout", {t.args[0], row[1]}), nullptr)
                << where(t.row_lines[r]) << ": no layout table of " << row[1];
            instructions.emplace(t.args[0], row[1]);
        }
    }
    // Every program but none of the two fixed accounts has its table.
    EXPECT_EQ(tables, program_ids().size() - 2);
    // A second pass, since a layout table may stand before the instruction table that names it.
    for (const auto& t : doc.tables) {
        if (t.kind != "layout") continue;
        EXPECT_TRUE(t.args.size() == 2 && instructions.contains({t.args[0], t.args[1]}))
            << where(t.line) << ": a layout of no instruction";
    }
}

TEST(ProgramsDoc, RecordTablesHaveTheEncodersSizes) {
    ASSERT_TRUE(parsed()) << parsed().error().message;
    std::set<std::string> listed;
    for (const auto& t : parsed()->doc.tables) {
        if (t.kind != "record") continue;
        ASSERT_EQ(t.args.size(), 2u) << where(t.line);
        // Recorded before the checks, so a table with a wrong size is reported for that alone and
        // not as missing too.
        listed.insert(t.args[0]);
        // A size such as `96+` is compared as 96: the plus sign is dropped, and the number has to
        // be the size of the record with its lists empty and its optional values absent.
        const std::string size_text =
            t.args[1].ends_with("+") ? t.args[1].substr(0, t.args[1].size() - 1) : t.args[1];
        const auto stated = parse_u64(size_text);
        ASSERT_TRUE(stated) << where(t.line);
        // Three numbers have to agree: the sum of the rows, the size in the table's heading and
        // the length the node's encoder produces. Comparing each with the stated size shows which
        // of the others is off.
        const auto by_table = empty_size(t);
        ASSERT_TRUE(by_table) << by_table.error().message;
        EXPECT_EQ(*by_table, *stated)
            << where(t.line) << ": the rows of " << t.args[0] << " add up otherwise";
        const auto it = encoder_sizes().find(t.args[0]);
        if (it == encoder_sizes().end()) {
            ADD_FAILURE() << where(t.line) << ": the node has no record " << t.args[0];
            // Without an encoder size there is nothing to place the rows over, so the remaining
            // checks are left out and the next table follows.
            continue;
        }
        EXPECT_EQ(it->second, *stated)
            << where(t.line) << ": the node encodes " << t.args[0] << " in " << it->second << " bytes";
        // Placing the rows over the encoder's bytes checks every stated offset.
        const auto placed = place(t, core::Bytes(it->second, 0));
        EXPECT_TRUE(placed) << placed.error().message;
    }
    // Catches a record that the node encodes but the document does not describe.
    for (const auto& [name, size] : encoder_sizes())
        EXPECT_TRUE(listed.contains(name)) << "no record table of " << name;
}

TEST(ProgramsDoc, ExamplesAreTheNodesKeysAndBytes) {
    ASSERT_TRUE(parsed()) << parsed().error().message;
    const Document& doc = parsed()->doc;
    // Filled while the statements are walked in document order, so an example can use only names
    // defined above it. The test on a node defines them all beforehand and would not notice a name
    // used too early.
    Names names;
    std::map<std::string, test::EvmSecret> evm_secrets;
    size_t transactions = 0;
    for (const auto& s : parsed()->statements) {
        define(s, names, evm_secrets, true);
        // Without a node the stated value cannot be compared, so only the form is checked: the
        // account has to resolve, and the words have to be a plain property or a known record.
        if (const auto* check = std::get_if<Check>(&s)) {
            EXPECT_TRUE(resolve_key(names, check->account)) << where(check->line);
            const auto& w = check->what;
            // These four describe the account itself. Anything else is read as a record name
            // followed by a field and a value, hence the three words demanded below.
            const bool plain = w[0] == "lamports" || w[0] == "owner" || w[0] == "size" || w[0] == "nonce";
            if (!plain) {
                const Table* t = record_table(doc, w[0]);
                EXPECT_TRUE(t && w.size() == 3) << where(check->line) << ": no record " << w[0];
            }
            continue;
        }
        const auto* tx = std::get_if<Transaction>(&s);
        if (!tx) continue;
        ++transactions;
        for (const auto& ix : tx->instructions) {
            SCOPED_TRACE(where(ix.line));
            ASSERT_TRUE(program_id(ix.program)) << "no program " << ix.program;
            // The instruction's name in the example has to be spelled as in the layout table,
            // because the lookup compares the texts.
            const Table* layout = doc.find("layout", {ix.program, ix.name});
            ASSERT_NE(layout, nullptr) << "no layout of " << ix.program << " " << ix.name;
            for (const auto& a : ix.accounts) EXPECT_TRUE(resolve_key(names, a)) << "no account " << a;
            const auto data = encode_fields(ix, names);
            ASSERT_TRUE(data) << data.error().message;
            // An instruction with no hex line has 0 here, and the failure then points to the line
            // of the instruction itself.
            expect_value(ix.hex, core::to_hex(*data), ix.hex_line ? ix.hex_line : ix.line,
                         "instruction's hex");
            // The data come from the field lines, so the layout is verified even while the hex is
            // still to be filled in. Placing yields each row's offset and size; match_fields then
            // holds the field lines against them.
            const auto placed = place(*layout, *data);
            ASSERT_TRUE(placed) << placed.error().message;
            const auto matched = match_fields(ix, *placed, names);
            EXPECT_TRUE(matched) << matched.error().message;
            // The tag field is the instruction table's tag.
            const Table* table = instructions_table(doc, ix.program);
            ASSERT_NE(table, nullptr);
            // Rows with a dash are passed over because such an instruction has no tag, and its
            // first byte, if it has one, means something else.
            for (const auto& row : table->rows) {
                if (row.size() < 2 || row[1] != ix.name || row[0] == "-") continue;
                EXPECT_EQ(row[0], std::to_string((*data)[0])) << "the tag of " << ix.name;
            }
        }
        // The transaction as the examples build it: its keys, message, signatures and JSON body.
        std::vector<core::Ed25519Keypair> keypairs;
        for (const auto& name : tx->signers) {
            auto kp = signer(names, name);
            ASSERT_TRUE(kp) << where(tx->line) << ": " << kp.error().message;
            keypairs.push_back(*kp);
        }
        // The pointers lead into `keypairs`, so they are taken in a loop of their own after the
        // vector has its final size; a later push_back could move the keypairs and invalidate
        // them.
        std::vector<const core::Ed25519Keypair*> signers;
        for (const auto& kp : keypairs) signers.push_back(&kp);
        const auto ixs = instructions_of(*tx, names, DataFrom::Fields);
        ASSERT_TRUE(ixs) << where(tx->line) << ": " << ixs.error().message;
        // An example that states no nonce is built with 0.
        const core::Transaction built = build_transaction(signers, *ixs, tx->nonce.value_or(0));
        // Compared as a sequence: the same keys in another order fail, since instructions refer to
        // accounts by their position.
        if (tx->keys) {
            std::vector<core::Pubkey> expected;
            for (const auto& k : *tx->keys) {
                const auto key = resolve_key(names, k);
                ASSERT_TRUE(key) << where(tx->line) << ": " << key.error().message;
                expected.push_back(*key);
            }
            EXPECT_EQ(built.account_keys, expected) << where(tx->line) << ": the transaction's keys";
        }
        if (!tx->message_hex.empty())
            expect_value(tx->message_hex, core::to_hex(core::transaction_message_bytes(built)),
                         tx->message_line, "message");
        // The document may list signatures in any order, as each one names its signer. With
        // signers alice and bob, a signature of bob is looked up at index 1, which depends on
        // build_transaction placing signatures in the order of the signers.
        for (size_t i = 0; i < tx->signatures.size(); ++i) {
            const auto it = std::find(tx->signers.begin(), tx->signers.end(), tx->signatures[i].first);
            ASSERT_NE(it, tx->signers.end()) << where(tx->signature_line);
            const size_t at = static_cast<size_t>(it - tx->signers.begin());
            expect_value(tx->signatures[i].second, core::to_hex(built.signatures[at]), tx->signature_line,
                         "signature of " + tx->signatures[i].first);
        }
        // A line number of 0 means that the example shows no message, and then no JSON body is
        // expected either. Otherwise the first JSON block below the message line is taken, so no
        // other block may be put between the two.
        if (tx->message_line != 0) {
            // The JSON body shown after the example is the signed transaction.
            const auto block = std::find_if(doc.json_blocks.begin(), doc.json_blocks.end(),
                                            [&](const auto& b) { return b.first > tx->message_line; });
            ASSERT_NE(block, doc.json_blocks.end()) << where(tx->message_line) << ": no JSON body follows";
            // Read by the node's own HTTP parser, so the body has to be acceptable to the node as
            // well as equal to the built transaction. On a mismatch the failure prints the right
            // JSON for copying.
            const auto body = node::http::parse_transaction_json(block->second);
            if (!body || *body != built)
                ADD_FAILURE() << where(block->first) << ": the body is not the example transaction ("
                              << (body ? "another transaction" : body.error().text)
                              << "); the transaction: " << transaction_json(built);
        }
    }
    // Without a lower bound the test would pass on a document in which the parser found few or no
    // examples.
    EXPECT_GT(transactions, 40u);
}

// ---- The examples on a node ---------------------------------------------------------------------

constexpr uint64_t kFunds = 100'000'000;  // lamports of Alice, Bob and Carol in the genesis file

// Whether the account shows what the check states.
::testing::AssertionResult holds(const Check& check, const Names& names, const Document& doc,
                                 const FullAccount& a) {
    // The first word decides how the rest is read: a property of the account takes one value, a
    // record takes a field and a value.
    const auto& w = check.what;
    // Text that is not a number counts as a mismatch, and the failure shows the actual value so
    // that the document can be corrected from it.
    auto unsigned_value = [&](uint64_t actual) -> ::testing::AssertionResult {
        const auto expected = parse_u64(w[1]);
        if (expected && *expected == actual) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << w[0] << " is " << actual;
    };
    if (w[0] == "lamports") return unsigned_value(a.lamports);
    if (w[0] == "nonce") return unsigned_value(a.nonce);
    if (w[0] == "size") return unsigned_value(a.data.size());
    if (w[0] == "owner") {
        // The owner is resolved as a name, so a check can give it in the form used for accounts.
        const auto expected = resolve_key(names, w[1]);
        if (expected && *expected == a.owner) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "owner is " << core::to_hex(a.owner);
    }
    // A field of a record, where the document's table places it in the account's data.
    const Table* t = record_table(doc, w[0]);
    if (!t || w.size() != 3) return ::testing::AssertionFailure() << "no record " << w[0];
    // The rows are placed over the account's actual data and not at fixed offsets, because the
    // size of a record can depend on its contents.
    const auto placed = place(*t, a.data);
    if (!placed)
        return ::testing::AssertionFailure()
               << "the record table does not fit the data: " << placed.error().message << "; data "
               << core::to_hex(a.data);
    const auto field =
        std::find_if(placed->begin(), placed->end(), [&](const Placed& p) { return p.field == w[1]; });
    if (field == placed->end()) return ::testing::AssertionFailure() << "no field " << w[1];
    const core::ByteView bytes = core::ByteView(a.data).subspan(field->offset, field->size);
    // get_le gives the raw bits as an unsigned number, so a signed field needs the cast: eight
    // bytes 0xFF read as 18446744073709551615 and become -1, which is what the document would
    // state.
    if (field->type == "i64") {
        const auto expected = parse_i64(w[2]);
        const auto actual = static_cast<int64_t>(get_le(bytes, 8));
        if (expected && *expected == actual) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << w[1] << " is " << actual;
    }
    // A key has a scalar size as well, but its bytes are no number to be read into 64 bits; it
    // goes to the byte comparison below.
    if (scalar_size(field->type) && field->type != "key") {
        const auto expected = parse_u64(w[2]);
        const uint64_t actual = get_le(bytes, field->size);
        if (expected && *expected == actual) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << w[1] << " is " << actual;
    }
    Result<core::Bytes> expected = resolve_bytes(names, w[2]);
    // A field of 32 bytes is resolved as a key whatever its declared type, which replaces the
    // result of the line above. Its value in the document must therefore be something resolve_key
    // accepts.
    if (field->size == 32) {
        const auto key = resolve_key(names, w[2]);
        expected =
            key ? Result<core::Bytes>(core::Bytes(key->begin(), key->end())) : fail(key.error().message);
    }
    // The form of std::equal with both ends compares the lengths too, so a value that is merely a
    // prefix of the field does not pass.
    if (expected && std::equal(expected->begin(), expected->end(), bytes.begin(), bytes.end()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << w[1] << " is " << core::to_hex(bytes);
}

TEST(ProgramsDocOnNode, EveryExampleRunsOnANode) {
    // Without a usable binary the test is skipped, not failed, so the offline tests can run by
    // themselves.
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    ASSERT_TRUE(parsed()) << parsed().error().message;
    const Document& doc = parsed()->doc;

    // The names first: the funded keys of the genesis file are the document's Alice, Bob and Carol.
    Names names;
    std::map<std::string, test::EvmSecret> evm_secrets;
    // The names have to exist before the network does, because the genesis file needs the funded
    // keys. Checks are off since the offline test makes those comparisons; a line that cannot be
    // evaluated is still reported here.
    for (const auto& s : parsed()->statements) define(s, names, evm_secrets, false);
    std::vector<std::pair<core::Pubkey, uint64_t>> funded;
    for (const char* who : {"alice", "bob", "carol"}) {
        // Asserted first, because operator[] on the map would quietly insert an empty key for a
        // missing name and fund that.
        ASSERT_TRUE(names.keys.contains(who)) << who;
        funded.emplace_back(names.keys[who], kFunds);
    }

    const auto started = Clock::now();
    // The process id in the directory name keeps concurrent runs from sharing files.
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-programs-doc-{}", ::getpid()),
                     NetworkOptions{.nodes = 1,
                                    .mpc_contributions = 0,
                                    .accounts = funded,
                                    .faucet = core::ed25519_keypair_from_seed(fill32(0xF0)).public_key});
    // Only the presence of the variable counts; even an empty value keeps the files.
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    {
        // Must succeed before the nodes are started. The wait for health then has to finish before
        // the first request, or early examples could fail for lack of a listening node.
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    net.start_all();
    ASSERT_TRUE(net.wait_healthy(0, 120s)) << net.tails();
    ChainClient chain({{net.node(0).rpc_port, net.log_path(0)}});

    size_t sent = 0, checked = 0;
    // Document order is essential: a check reads the state left by the transactions above it, and
    // later examples build on accounts that earlier ones changed.
    for (const auto& s : parsed()->statements) {
        if (const auto* check = std::get_if<Check>(&s)) {
            const auto key = resolve_key(names, check->account);
            ASSERT_TRUE(key) << where(check->line);
            const auto reply = chain.account(*key);
            // An account that cannot be read ends the test, whereas a value that differs is
            // recorded below and the run goes on.
            ASSERT_TRUE(reply.account)
                << where(check->line) << ": " << check->account << " " << describe(reply);
            EXPECT_TRUE(holds(*check, names, doc, *reply.account)) << where(check->line);
            ++checked;
            continue;
        }
        const auto* tx = std::get_if<Transaction>(&s);
        if (!tx) continue;
        SCOPED_TRACE(where(tx->line));
        std::vector<core::Ed25519Keypair> keypairs;
        for (const auto& name : tx->signers) {
            auto kp = signer(names, name);
            ASSERT_TRUE(kp) << kp.error().message;
            keypairs.push_back(*kp);
        }
        std::vector<const core::Ed25519Keypair*> signers;
        for (const auto& kp : keypairs) signers.push_back(&kp);
        // The bytes come from the hex lines, so what the node executes is what the document shows;
        // a "?" left in one stops the test here.
        const auto ixs = instructions_of(*tx, names, DataFrom::Hex);
        ASSERT_TRUE(ixs) << ixs.error().message;
        // The client calls below take no nonce, so a stated one is compared with the first
        // signer's account just before sending. If an example is inserted above, that nonce may
        // shift and this assertion reports it.
        if (tx->nonce) {
            const auto sender = chain.account(keypairs[0].public_key);
            ASSERT_TRUE(sender.account) << describe(sender);
            ASSERT_EQ(sender.account->nonce, *tx->nonce);
        }
        std::string why;
        // Fatal in both directions, since a transaction with an unexpected outcome leaves a state
        // on which the following examples would fail for misleading reasons.
        if (tx->refusal)
            ASSERT_TRUE(chain.fail(signers, *ixs, *tx->refusal, &why))
                << "no refusal \"" << *tx->refusal << "\"\n"
                << why << net.tails();
        else
            ASSERT_TRUE(chain.succeed(signers, *ixs, &why)) << "refused or not executed in time\n"
                                                            << why << net.tails();
        ++sent;
    }
    std::cout << fmt::format("[ programs.md ] {} transactions, {} checks, {:.1f} s", sent, checked,
                             std::chrono::duration<double>(Clock::now() - started).count())
              << std::endl;
    // Searched after the last example, because a sanitizer report or a rolled-back batch can show
    // up in the log although each reply was as expected.
    const std::string log = net.log(0);
    for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "Batch rolled back"})
        EXPECT_EQ(log.find(finding), std::string::npos) << net.log_path(0) << ": " << finding;
}

}  // namespace
}  // namespace vorn::e2e
