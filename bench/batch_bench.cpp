// Batch execution of signed transfers: one worker against all cores, distinct accounts and with a
// hot account touched by 10% of the transfers; beside them, the most frequent instruction of each
// built-in program, each fixture described where it is made. Each on one worker and on eight, with
// every signature checked, and again with the signatures already verified and remembered.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstring>
#include <map>

#include "core/hash.h"
#include "core/log.h"
#include "core/signatures.h"
#include "crypto/evm_signature.h"
#include "crypto/fhe/processor.h"
#include "crypto/fhe/zk_proof.h"
#include "crypto/groth16/groth16.h"
#include "state/a2a_records.h"
#include "state/agent_registry_records.h"
#include "state/bot_market_records.h"
#include "state/bot_nft_records.h"
#include "state/channel_records.h"
#include "state/credit_records.h"
#include "state/dispute_records.h"
#include "state/evm_bridge_records.h"
#include "state/fee_records.h"
#include "state/governance_records.h"
#include "state/intent_records.h"
#include "state/provenance_records.h"
#include "state/revenue_records.h"
#include "state/shielded_pool_state.h"
#include "state/sla_records.h"
#include "state/token_records.h"
#include "state/zkml_records.h"
#include "vm/batch.h"
#include "vm/programs/bot_governance.h"
#include "vm/programs/bot_market_accounts.h"
#include "vm/programs/channel.h"
#include "vm/programs/evm_bridge.h"
#include "vm/programs/ids.h"
#include "vm/programs/revenue_accounts.h"
#include "vm/programs/sla.h"
#include "vm/programs/task_proofs.h"
#include "vm/shielded.h"

namespace {

using namespace vorn;

// Serves the fixtures' starting accounts from a sorted map. Lookup hands back a copy of the stored
// account, and a key that was not put in the map gives nullopt rather than a default account. That
// is how the fixtures show a destination or record that does not exist yet: they name its key in a
// transaction and leave it out of the map.
struct Source final : vm::AccountSource {
    std::map<core::Pubkey, core::Account> accounts;
    std::optional<core::Account> get_account(const core::Pubkey& k) const override {
        auto it = accounts.find(k);
        if (it == accounts.end()) return std::nullopt;
        return it->second;
    }
};

// The accounts as they stand before execution and the transactions to run on them, in batch order.
// run() takes it as const, so each iteration starts from the same accounts and the same signed
// transactions, and one fixture can serve several benchmark runs.
struct Fixture {
    Source ledger;
    std::vector<core::Transaction> batch;
};

// Builds n plain transfers of 1 lamport, each from a signer of its own. With hot set, the indices
// divisible by ten all pay the same key: of 10000 transfers, 0, 10, 20 and so on up to 9990 do,
// which is 1000 transfers meeting on one account. Otherwise sender and recipient are unique to the
// transfer, so apart from accounts common to the whole batch two transfers share nothing they
// change.
Fixture make(size_t n, bool hot) {
    Fixture f;
    core::Account fs;
    // Both fee fields are zero here. make_committed_list starts from this fixture and replaces
    // these bytes with {1, 0}, so this account has to exist under the fee state's key.
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey hot_key = vm::repeated_id(0x77);
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        // The raw bytes of the index become the start of the seed, and the rest stays zero.
        // Different indices therefore give different seeds and so different signers, and the same
        // index gives the same key pair on each run.
        std::memcpy(seed.data(), &i, sizeof i);
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account a;
        a.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = a;
        core::Pubkey to{};
        std::memcpy(to.data(), &i, sizeof i);
        // The index fills the first eight bytes on a 64-bit platform, so a tag in the last byte
        // cannot overwrite it. The tag keeps this family of keys apart from others built from the
        // same index.
        to[31] = 0xEE;
        if (hot && i % 10 == 0) to = hot_key;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, to, vm::SYSTEM_PROGRAM};
        // The first number is the program's position in account_keys (2, the system program), then
        // come the positions of the accounts handed to it (signer, recipient), then its data: tag
        // 0 and the amount 1 as eight little-endian bytes. The other fixtures build their
        // instructions in the same three parts, so reordering account_keys means renumbering both
        // lists.
        core::CompiledInstruction ix{2, {0, 1}, {0, 1, 0, 0, 0, 0, 0, 0, 0}};
        tx.instructions = {ix};
        // The message bytes are built from the transaction as it stands, so keys and instructions
        // must be complete before this line. A change to them afterwards would leave a signature
        // over a different message.
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Each signer moves one share from its own position of one bot to a new position.
Fixture make_share_transfers(size_t n) {
    // Three kinds of account are set up: one bot shared by the whole batch, and for each signer a
    // wallet and a position of 1000 shares. The receiving position is named in the transaction but
    // has no entry in the ledger, so it starts out absent.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey bot = vm::repeated_id(0xB0);
    state::BotNftState bot_state;
    bot_state.bot_pda = bot;
    bot_state.creator = vm::repeated_id(0xC0);
    // Matches the positions made below: n holders with 1000 shares each. Change one figure and the
    // other has to follow for the supply to equal what is held.
    bot_state.total_supply = 1000 * n;
    core::Account bot_account;
    bot_account.owner = vm::BOT_NFT_PROGRAM;
    bot_account.data = state::encode_bot_nft_state(bot_state);
    f.ledger.accounts[bot] = bot_account;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account wallet;
        wallet.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = wallet;
        core::Pubkey from{}, to{};
        std::memcpy(from.data(), &i, sizeof i);
        std::memcpy(to.data(), &i, sizeof i);
        // Source and destination carry the same index and differ only in this last byte, so the
        // tags must stay different or a transfer would name one account as both ends.
        from[31] = 0xF0;
        to[31] = 0xEE;
        core::Account position;
        position.owner = vm::BOT_NFT_PROGRAM;
        position.data = state::encode_bot_share_holder({bot, kp.public_key, 1000, 0});
        f.ledger.accounts[from] = position;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, from, to, bot, vm::BOT_NFT_PROGRAM};
        // The program is at position 4; its accounts are source, destination, bot, and then the
        // signer twice, because position 0 fills both of the last two places. The data is tag 1
        // followed by the amount 1 in eight little-endian bytes.
        core::CompiledInstruction ix{4, {1, 2, 3, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0, 0}};
        tx.instructions = {ix};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// A signed one-instruction transaction of the signer made from seed i, naming `others` after it.
core::Transaction signed_by(size_t i, std::vector<core::Pubkey> others, core::CompiledInstruction ix) {
    // The seed has no tag, so signer i here is the same key as signer i in make(). Nothing is
    // added to a ledger: the caller has to read the key back from account_keys[0] and fund it, or
    // the signer has no account. In the instruction, position 0 is the signer and the first entry
    // of `others` is position 1, so a program listed last sits at position others.size().
    std::array<uint8_t, 32> seed{};
    std::memcpy(seed.data(), &i, sizeof i);
    auto kp = core::ed25519_keypair_from_seed(seed);
    core::Transaction tx;
    tx.account_keys = {kp.public_key};
    tx.account_keys.insert(tx.account_keys.end(), others.begin(), others.end());
    tx.instructions = {std::move(ix)};
    auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
    tx.signatures = {core::Bytes(sig.begin(), sig.end())};
    return tx;
}

// Shorthand for an account with the three fields the fixtures care about; the remaining fields
// keep their defaults. The data is taken by value and moved in, so a freshly encoded record is not
// copied again.
core::Account owned(const core::Pubkey& owner, core::Bytes data, uint64_t lamports) {
    core::Account a;
    a.owner = owner;
    a.data = std::move(data);
    a.lamports = lamports;
    return a;
}

// The starting point for fixtures that add only their own records. It stores the same zero fee
// fields as make(), but names the system program as the account's owner explicitly instead of
// leaving the default.
Fixture with_fee_state() {
    Fixture f;
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] =
        owned(vm::SYSTEM_PROGRAM, state::encode_fee_state({0, 0}), 0);
    return f;
}

// Each signer swaps 100 lamports of shares for VUSD in a pool of its own (reserves 10^6 / 10^6).
Fixture make_swaps(size_t n) {
    // Each signer trades against a separate pool, so swaps do not compete for one set of reserves.
    // A single shared pool would make each swap depend on the reserves left by the one before and
    // would measure something else.
    Fixture f = with_fee_state();
    for (size_t i = 0; i < n; ++i) {
        core::Pubkey id{};
        std::memcpy(id.data(), &i, sizeof i);
        // The pool's address is derived from its id by the program's own helper instead of being a
        // tagged index, so the account sits at the address that belongs to the id stored in its
        // record.
        const core::Pubkey pool = vm::programs::amm_pool_key(id);
        // The account holds 2000000 lamports, as much as the two reserves of 1000000 together. The
        // balance and the encoded record are set separately, so a change to the reserves has to be
        // made in both.
        f.ledger.accounts[pool] =
            owned(vm::BOT_MARKET_PROGRAM, state::encode_amm_pool({id, 1000000, 1000000, 1000000, 30, 0, 1}),
                  2000000);
        // Tag 3, direction 0, 100 in, at least 1 out.
        core::Bytes data = {3, 0, 100, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        // The keys become signer 0, pool 1 and program 2, and the program receives the pool before
        // the signer. The 18 data bytes are the tag, the direction, and two eight-byte
        // little-endian amounts, 100 and 1.
        auto tx = signed_by(i, {pool, vm::BOT_MARKET_PROGRAM}, {2, {1, 0}, data});
        // The signer's key is known only once signed_by has derived it, which is why the wallet is
        // added after the transaction and not before.
        f.ledger.accounts[tx.account_keys[0]] = owned(vm::SYSTEM_PROGRAM, {}, 1000000);
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Each signer deposits 1000 lamports into the existing revenue pool of a bot of its own.
Fixture make_deposits(size_t n) {
    Fixture f = with_fee_state();
    // The bot and its pool are both private to the index, so deposits touch separate pools. The
    // pool is already in the ledger with a balance, which keeps the cost of creating one out of
    // the measurement.
    for (size_t i = 0; i < n; ++i) {
        core::Pubkey bot{};
        std::memcpy(bot.data(), &i, sizeof i);
        bot[31] = 0xB0;
        state::BotNftState bot_state;
        bot_state.bot_pda = bot;
        bot_state.total_supply = 1000;
        f.ledger.accounts[bot] = owned(vm::BOT_NFT_PROGRAM, state::encode_bot_nft_state(bot_state), 0);
        const core::Pubkey pool = vm::programs::revenue_pool_key(bot);
        // The record's figures and the account's lamports agree at 1000 at the start, and the
        // supply of 1000 set on the bot above is repeated in the record as well.
        f.ledger.accounts[pool] =
            owned(vm::REVENUE_DIST_PROGRAM, state::encode_revenue_pool_state({bot, 1000, 1000, 1000}), 1000);
        core::Bytes data = {0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0};  // tag 0, 1000
        // The amount reads as 0xE8 + 0x03 * 256 = 232 + 768 = 1000. Positions are signer 0, pool
        // 1, bot 2, program 3, and the program gets them in the order pool, signer, bot.
        auto tx = signed_by(i, {pool, bot, vm::REVENUE_DIST_PROGRAM}, {3, {1, 0, 2}, data});
        f.ledger.accounts[tx.account_keys[0]] = owned(vm::SYSTEM_PROGRAM, {}, 1000000);
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Each transaction: its signer owns a token account of the one mint and sends 1 token from it to a
// key with no account yet (the transfer creates the destination); the mint is only read.
Fixture make_token_transfers(size_t n) {
    // One mint serves the whole batch, while payer, source and destination belong to a single
    // transfer. Sharing an account that is merely read shows whether reads of a common record hold
    // transactions back.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey mint_key = vm::repeated_id(0x4B);
    state::TokenMint mint;
    mint.mint = mint_key;
    mint.mint_authority = vm::repeated_id(0x4C);
    // Equals the sum of the n holdings of 1000000 created below, so the mint's supply and the
    // token accounts agree from the start.
    mint.supply = 1000000 * n;
    mint.is_initialized = true;
    core::Account mint_account;
    mint_account.owner = vm::TOKEN_PROGRAM;
    mint_account.data = state::encode_token_mint(mint);
    f.ledger.accounts[mint_key] = mint_account;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        // A tag in the seed moves these signers to a different set of keys from those of make(),
        // which leaves this byte at zero. The index bytes are at the front and are not disturbed.
        seed[31] = 0x70;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey src{}, dest{};
        std::memcpy(src.data(), &i, sizeof i);
        std::memcpy(dest.data(), &i, sizeof i);
        src[31] = 0x5A;
        dest[31] = 0xD5;
        state::TokenAccount holding;
        holding.mint = mint_key;
        // The token account names the transaction's signer as owner. The key that pays the fees is
        // thus also the one entitled to move the tokens, and one signature covers both.
        holding.owner = kp.public_key;
        holding.amount = 1000000;
        core::Account src_account;
        src_account.owner = vm::TOKEN_PROGRAM;
        src_account.data = state::encode_token_account(holding);
        f.ledger.accounts[src] = src_account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, src, dest, mint_key, vm::TOKEN_PROGRAM};
        // Passes source, destination, signer and mint, in that order, to the token program at
        // position 4. The data is tag 3 and the amount 1 in eight little-endian bytes.
        core::CompiledInstruction ix{4, {1, 2, 0, 3}, {3, 1, 0, 0, 0, 0, 0, 0, 0}};
        tx.instructions = {ix};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Agent i's key signs and pays; its agent account (owned by the agent registry) sends 1 lamport.
Fixture make_agent_actions(size_t n) {
    // Two accounts stand behind each transaction: the key that signs and pays, and the agent
    // account whose lamports are sent. The agent program runs a second instruction carried in the
    // data, so this measures a nested call and not just a transfer.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0xA6;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey agent{}, to{};
        std::memcpy(agent.data(), &i, sizeof i);
        std::memcpy(to.data(), &i, sizeof i);
        agent[31] = 0xA0;
        to[31] = 0xEE;
        state::AgentAccountState record;
        // The signer is both owner and acting key of the record. The limit of 1000000 leaves ample
        // room for the 1 lamport sent, and the system program has to be in the allowed list
        // because the nested transfer is addressed to it.
        record.owner = record.agent_key = kp.public_key;
        record.self_sovereign = true;
        record.daily_limit = 1000000;
        record.allowed_programs = {vm::SYSTEM_PROGRAM};
        core::Account a;
        a.lamports = 1000000;
        a.owner = vm::AGENT_REGISTRY_PROGRAM;
        a.data = state::encode_agent_account_state(record);
        f.ledger.accounts[agent] = a;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, agent, to, vm::SYSTEM_PROGRAM, vm::AGENT_REGISTRY_PROGRAM};
        // Tag 1; 9 bytes of nested data (a transfer of 1 lamport); 2 nested accounts (agent, to).
        core::Bytes data = {1, 9, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 2};
        // The program at position 4 receives agent, signer and system program. The last two data
        // bytes, 1 and 2, are positions in the transaction's account_keys, where 2 is the
        // recipient; that key is absent from this outer list. The data is 1 + 4 + 9 + 4 + 2 = 20
        // bytes, and the nine nested bytes are the same transfer that make() sends directly.
        tx.instructions = {core::CompiledInstruction{4, {1, 0, 3}, std::move(data)}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Voter i casts one vote of weight 1 into its vote account for proposal i % proposals.
Fixture make_votes(size_t n, size_t proposals) {
    // The number of proposals sets how much the votes collide. It must not be zero when n is
    // positive, since the index is reduced modulo it. With as many proposals as voters each vote
    // has its own; with one, the whole batch meets on a single record.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    // Sized once and never resized afterwards, so the reference taken to an element in the voter
    // loop stays valid.
    std::vector<core::Pubkey> proposal_keys(proposals);
    for (size_t j = 0; j < proposals; ++j) {
        std::memcpy(proposal_keys[j].data(), &j, sizeof j);
        proposal_keys[j][31] = 0xD0;
        state::GovernanceProposal p;
        p.proposal_id = proposal_keys[j];
        // Both ends are far above the 5 that run() passes to execute_batch, so a change to one of
        // these numbers has to be weighed against the other.
        p.voting_end = 1000;
        p.timelock_end = 1000;
        core::Account a;
        a.owner = vm::BOT_GOVERNANCE_PROGRAM;
        a.data = state::encode_governance_proposal(p);
        f.ledger.accounts[proposal_keys[j]] = a;
    }
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0x70;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account voter;
        voter.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = voter;
        // With 10000 proposals voter 7 gets proposal 7; with 4 proposals it would get 7 % 4 = 3,
        // together with voters 3, 11 and so on.
        const core::Pubkey& proposal = proposal_keys[i % proposals];
        core::Transaction tx;
        // The vote's own account is derived from proposal and voter together, so voters on one
        // proposal still write separate records. It has no ledger entry before the batch runs.
        tx.account_keys = {kp.public_key, proposal, vm::programs::vote_record_key(proposal, kp.public_key),
                           vm::BOT_GOVERNANCE_PROGRAM};
        // Proposal, vote record and signer go to the program at position 3. The ten data bytes are
        // the tag 1, a one-byte choice of 1, and the weight 1 in eight little-endian bytes.
        tx.instructions = {core::CompiledInstruction{3, {1, 2, 0}, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Provider i's key signs and commits step 0 (cost 1) of its own open session into a new step account.
Fixture make_a2a_steps(size_t n) {
    // Sessions, providers and step accounts are private to the index, so steps are independent of
    // one another. The step account is left out of the ledger because the instruction is to fill a
    // new one.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0xA2;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey provider{}, session{}, step{};
        std::memcpy(provider.data(), &i, sizeof i);
        std::memcpy(session.data(), &i, sizeof i);
        std::memcpy(step.data(), &i, sizeof i);
        provider[31] = 0xB0;
        session[31] = 0x5E;
        step[31] = 0x30;
        state::AgentAccountState agent;
        // The signer's key is stored as the provider agent's owner and acting key. The session
        // points at this agent through provider_agent_pda; the transaction itself names the step,
        // the session and the signer, not the agent.
        agent.owner = agent.agent_key = kp.public_key;
        agent.self_sovereign = true;
        core::Account agent_account;
        agent_account.owner = vm::AGENT_REGISTRY_PROGRAM;
        agent_account.data = state::encode_agent_account_state(agent);
        f.ledger.accounts[provider] = agent_account;
        state::A2ASession record;
        record.session_id = session;
        record.initiator_agent_pda = vm::repeated_id(0xA0);
        record.provider_agent_pda = provider;
        record.total_budget = 1000;
        core::Account session_account;
        // The session account holds as many lamports as its budget of 1000, so the step's cost of
        // 1 is within both figures.
        session_account.lamports = 1000;
        session_account.owner = vm::A2A_PROGRAM;
        session_account.data = state::encode_a2a_session(record);
        f.ledger.accounts[session] = session_account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, step, session, vm::A2A_PROGRAM};
        // Tag 1, session id, step index 0, commitment, cost 1, no proof record.
        core::Bytes data = {1};
        data.insert(data.end(), session.begin(), session.end());
        // One run of zeros covers two fields, the four-byte step index and the 32-byte commitment.
        // The next insert adds the cost in eight bytes and a final zero for the absent proof
        // record, making 1 + 32 + 36 + 9 = 78 bytes altogether.
        data.insert(data.end(), 4 + 32, 0);
        data.insert(data.end(), {1, 0, 0, 0, 0, 0, 0, 0, 0});
        tx.instructions = {core::CompiledInstruction{3, {1, 2, 0}, std::move(data)}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Agent i's own key signs a task (1,000 lamports) into its agent's credit profile.
Fixture make_credit_tasks(size_t n) {
    // Each agent reports into its own credit profile, so no two transactions change the same
    // record. The agent account is supplied with it because the profile names an agent, and it is
    // the agent's record that ties the signer to it.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0xC4;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey agent{}, credit{};
        std::memcpy(agent.data(), &i, sizeof i);
        std::memcpy(credit.data(), &i, sizeof i);
        agent[31] = 0xA4;
        credit[31] = 0xC0;
        state::AgentAccountState record;
        record.owner = record.agent_key = kp.public_key;
        record.self_sovereign = true;
        core::Account agent_account;
        agent_account.owner = vm::AGENT_REGISTRY_PROGRAM;
        agent_account.data = state::encode_agent_account_state(record);
        f.ledger.accounts[agent] = agent_account;
        state::AgentCreditState profile;
        // Links the profile to the agent account passed in the same instruction. The two keys are
        // built separately from the index, so this field is what joins them.
        profile.agent_pda = agent;
        profile.score = state::INITIAL_CREDIT_SCORE;
        core::Account credit_account;
        credit_account.owner = vm::CREDIT_PROGRAM;
        credit_account.data = state::encode_agent_credit_state(profile);
        f.ledger.accounts[credit] = credit_account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, credit, agent, vm::CREDIT_PROGRAM};
        // Tag 2, 1,000 lamports earned.
        tx.instructions = {core::CompiledInstruction{3, {1, 2, 0}, {2, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Agent i's key signs a bid (fee 1, bond 1) of its agent on the one open intent, which is only read.
Fixture make_intent_bids(size_t n) {
    // The single intent is the common account here, while bid, agent and payer are separate for
    // each index. It stays open to further bids because a bid is written to an account of its own.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey intent_key = vm::repeated_id(0x1E);
    state::IntentOrder intent;
    intent.client_key = vm::repeated_id(0xC1);
    // The bids offer a fee of 1, well inside this maximum. The deadline on the next line is
    // likewise far above the 5 that run() passes in.
    intent.max_fee_lamports = 1000;
    intent.deadline_slot = 1000000;
    core::Account intent_account;
    intent_account.lamports = 1000;
    intent_account.owner = vm::INTENT_PROGRAM;
    intent_account.data = state::encode_intent_order(intent);
    f.ledger.accounts[intent_key] = intent_account;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0x1B;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey agent{}, bid{};
        std::memcpy(agent.data(), &i, sizeof i);
        std::memcpy(bid.data(), &i, sizeof i);
        agent[31] = 0xA1;
        bid[31] = 0xBD;
        state::AgentAccountState record;
        record.owner = record.agent_key = kp.public_key;
        record.self_sovereign = true;
        core::Account agent_account;
        agent_account.lamports = 1000;
        agent_account.owner = vm::AGENT_REGISTRY_PROGRAM;
        agent_account.data = state::encode_agent_account_state(record);
        f.ledger.accounts[agent] = agent_account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, bid, intent_key, agent, vm::INTENT_PROGRAM};
        // Tag 1, bid id, fee 1, bid detail 0, bond 1.
        core::Bytes data = {1};
        // The bid's id is the same 32 bytes as the key of its account, so it appears both here and
        // in account_keys. With the tag and the three eight-byte numbers the data comes to 1 + 32
        // + 24 = 57 bytes.
        data.insert(data.end(), bid.begin(), bid.end());
        data.insert(data.end(), {1, 0, 0, 0, 0, 0, 0, 0});
        data.insert(data.end(), 8, 0);
        data.insert(data.end(), {1, 0, 0, 0, 0, 0, 0, 0});
        // The program at position 4 receives bid, intent, agent and signer. The signer comes last
        // here although it is first in account_keys.
        tx.instructions = {core::CompiledInstruction{4, {1, 2, 3, 0}, std::move(data)}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Wallet i signs and raises a dispute (bond 1, slash amount 1) against agent i in a new dispute
// account; the agent's account is only read.
Fixture make_dispute_raises(size_t n) {
    // The complaining wallet and the accused agent are unrelated: the wallet signs, and the
    // agent's record belongs to a different key. Each dispute has its own agent and its own
    // account, so raises do not meet on shared records.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0xD5;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey agent{}, dispute{};
        std::memcpy(agent.data(), &i, sizeof i);
        std::memcpy(dispute.data(), &i, sizeof i);
        agent[31] = 0xA9;
        dispute[31] = 0xD0;
        state::AgentAccountState record;
        // One fixed key owns all the agents of this fixture. It signs nothing in the batch and has
        // no account in the ledger; the signer takes part purely as the complaining side.
        record.owner = record.agent_key = vm::repeated_id(0xA1);
        record.self_sovereign = true;
        core::Account agent_account;
        agent_account.lamports = 1000;
        agent_account.owner = vm::AGENT_REGISTRY_PROGRAM;
        agent_account.data = state::encode_agent_account_state(record);
        f.ledger.accounts[agent] = agent_account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, dispute, agent, vm::DISPUTE_PROGRAM};
        // Tag 0, dispute id, respondent, complaint reference, bond 1, slash amount 1.
        core::Bytes data = {0};
        // The dispute's id is the key of its new account, and the respondent is the key of the
        // agent account. Both therefore have to match the entries at positions 1 and 2. The data
        // is 1 + 3 * 32 + 2 * 8 = 113 bytes.
        data.insert(data.end(), dispute.begin(), dispute.end());
        data.insert(data.end(), agent.begin(), agent.end());
        data.insert(data.end(), 32, 0);
        data.insert(data.end(), {1, 0, 0, 0, 0, 0, 0, 0});
        data.insert(data.end(), {1, 0, 0, 0, 0, 0, 0, 0});
        tx.instructions = {core::CompiledInstruction{3, {1, 0, 2}, std::move(data)}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// A transaction signed by the key of seed (i, tag) that pays the fees, with one instruction.
core::Transaction signed_with(size_t i, uint8_t tag, Fixture& f, std::vector<core::Pubkey> others,
                              core::CompiledInstruction ix) {
    // Unlike signed_by, this tags the seed and also writes the payer's account into the fixture,
    // replacing whatever was stored under that key. A caller that wants other contents there must
    // set them after the call, as make_fhe_transfers does. Positions work as in signed_by: 0 is
    // the signer, 1 the first of `others`.
    std::array<uint8_t, 32> seed{};
    std::memcpy(seed.data(), &i, sizeof i);
    seed[31] = tag;
    auto kp = core::ed25519_keypair_from_seed(seed);
    core::Account payer;
    payer.lamports = 1000000;
    f.ledger.accounts[kp.public_key] = payer;
    core::Transaction tx;
    tx.account_keys = {kp.public_key};
    tx.account_keys.insert(tx.account_keys.end(), others.begin(), others.end());
    tx.instructions = {std::move(ix)};
    auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
    tx.signatures = {core::Bytes(sig.begin(), sig.end())};
    return tx;
}

// Different pairs of index and tag give different keys, because the index is in the leading bytes
// and the tag in the last. On a little-endian machine index 258 with tag 0x90 starts with the
// bytes 2 and 1 and ends with 0x90.
core::Pubkey indexed_key(size_t i, uint8_t tag) {
    core::Pubkey k{};
    std::memcpy(k.data(), &i, sizeof i);
    k[31] = tag;
    return k;
}

// Each signer deposits 1 lamport into a pool of its own.
Fixture make_shielded_deposits(size_t n) {
    // Each deposit goes to an empty pool, so the measured work does not grow with notes already
    // held there.
    Fixture f = with_fee_state();
    for (size_t i = 0; i < n; ++i) {
        const core::Pubkey pool = indexed_key(i, 0x90);
        core::Account a;
        a.owner = vm::SHIELDED_POOL_PROGRAM;
        a.data = state::encode_shielded_pool_state({});
        f.ledger.accounts[pool] = a;
        core::Bytes data = {0, 1, 0, 0, 0, 0, 0, 0, 0};
        // The nine bytes so far are the tag 0 and the amount 1; growing to 41 appends 32 bytes of
        // 0xC0 as the note's value. The same value can be used throughout because each transaction
        // has its own pool.
        data.resize(41, 0xC0);
        f.batch.push_back(signed_with(i, 0xD0, f, {pool, vm::SHIELDED_POOL_PROGRAM},
                                      core::CompiledInstruction{2, {0, 1}, std::move(data)}));
    }
    return f;
}

// Each pool holds one note of 100 lamports, withdrawn to a recipient of its own with a proof made
// here with the process's keys.
Fixture make_shielded_withdrawals(size_t n) {
    using crypto::bls::Fr;
    // Each proof is made while the fixture is built, so proving time stays out of the benchmark
    // and what is timed is the execution of the withdrawal.
    Fixture f = with_fee_state();
    for (size_t i = 0; i < n; ++i) {
        const core::Pubkey pool = indexed_key(i, 0x91), recipient = indexed_key(i, 0x92);
        // Adding one keeps the secret from being zero at index 0. The multiplication is done in
        // the field and gives each index a different secret, hence a note of its own.
        const Fr secret = Fr::from_u64(i + 1) * Fr::from_u64(0x9E3779B97F4A7C15), amount = Fr::from_u64(100);
        // The public values are computed from the secret exactly as the circuit will need them:
        // one hash over secret + 100 and one over secret + 1. If these and the private values
        // disagreed, the circuit could not be satisfied and there would be no valid proof.
        const vm::ShieldedPoolCircuit note{secret, amount, vm::shielded_hash(secret + amount),
                                           vm::shielded_hash(secret + Fr::one()), recipient};
        const auto commitment = note.commitment->to_bytes(), nullifier = note.nullifier->to_bytes();
        // In Prove mode the system carries actual values as well as constraints. The circuit has
        // to be run over it first, since that call fills it with what prove() then turns into a
        // proof.
        crypto::groth16::ConstraintSystem cs(crypto::groth16::ConstraintSystem::Mode::Prove);
        (void)vm::shielded_circuit(note, cs);
        const auto proof =
            crypto::groth16::encode_proof(*crypto::groth16::prove(vm::shielded_pool_keys(), cs));
        state::ShieldedPoolState s;
        // The stored leaf combines the commitment with the amount 100. The same commitment and the
        // same amount have to appear in the instruction data for the withdrawal to refer to this
        // note.
        s.commitments = {state::shielded_pool_leaf(commitment, 100)};
        core::Account a;
        // More than the 100 lamports withdrawn, so the pool's balance covers the payout.
        a.lamports = 1000;
        a.owner = vm::SHIELDED_POOL_PROGRAM;
        a.data = state::encode_shielded_pool_state(s);
        f.ledger.accounts[pool] = a;
        // The layout is the tag 1 and the amount 100, then nullifier, commitment and recipient,
        // then commitment and nullifier again as the proof's public values, and last the proof.
        // Before the proof that makes 9 + 5 * 32 = 169 bytes. The order of the pair is reversed
        // the second time, so the two groups cannot be swapped.
        core::Bytes data = {1, 100, 0, 0, 0, 0, 0, 0, 0};
        for (const auto* part : {&nullifier, &commitment, &recipient})
            data.insert(data.end(), part->begin(), part->end());
        data.insert(data.end(), commitment.begin(), commitment.end());
        data.insert(data.end(), nullifier.begin(), nullifier.end());
        data.insert(data.end(), proof.begin(), proof.end());
        // The pool is the one account passed to the program. The recipient's key travels in the
        // data and is also bound into the note the proof was made for.
        f.batch.push_back(signed_with(i, 0xD1, f, {pool, vm::SHIELDED_POOL_PROGRAM},
                                      core::CompiledInstruction{2, {1}, std::move(data)}));
    }
    return f;
}

// Each signer's encrypted balance sends the same proved amount to a balance of its own.
Fixture make_fhe_transfers(size_t n) {
    using crypto::fhe::LWE_N;
    // The amount and its proof are made once and copied into each transaction, which keeps setup
    // to a single proof. Execution still meets a proof in each transaction.
    Fixture f = with_fee_state();
    crypto::fhe::LweRangeProofCircuit v;
    v.a.emplace(LWE_N);
    v.s.emplace(LWE_N);
    // Starts from the message part, 77 * 1024 = 78848. The loop adds the product of mask and key,
    // which completes the ciphertext's second component with no noise added.
    int64_t b = 77 * 1024;
    for (size_t i = 0; i < LWE_N; ++i) {
        (*v.a)[i] = static_cast<int64_t>((i * 7919) % crypto::fhe::LWE_MODULUS);
        (*v.s)[i] = static_cast<int64_t>(i & 1);
        // The key bits alternate 0, 1, 0, 1, so just the odd positions add their mask value. The
        // sum must run over the same vectors that go into the circuit, or b would not fit the
        // statement being proved.
        b += (*v.a)[i] * (*v.s)[i];
    }
    v.b = b;
    v.e = 0;
    // The message has to be the 77 used for the starting value of b, and the noise zero, since
    // none was added.
    v.m = 77;
    v.k = 200;
    crypto::groth16::ConstraintSystem cs(crypto::groth16::ConstraintSystem::Mode::Prove);
    (void)crypto::fhe::lwe_range_proof_circuit(v, cs);
    const auto proof =
        crypto::groth16::encode_proof(*crypto::groth16::prove(crypto::fhe::lwe_range_proof_keys(), cs));
    // Encrypts nothing anew: it encodes the very mask and b that the proof was made for. A
    // different ciphertext would not match the proof that follows it in the data.
    const core::Bytes amount = crypto::fhe::encode_lwe_ciphertext({*v.a, *v.b, 0});
    core::Bytes data = {1};
    const auto len = static_cast<uint32_t>(amount.size());
    // Writes the ciphertext's length as four little-endian bytes, so that the end of the
    // ciphertext and the start of the proof can be found. A length of 0x0804 would be written as
    // 4, 8, 0, 0.
    for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(len >> (8 * k)));
    data.insert(data.end(), amount.begin(), amount.end());
    data.insert(data.end(), proof.begin(), proof.end());
    core::Account balance;
    balance.owner = vm::FHE_PROGRAM;
    // One ready-made ciphertext serves as the starting balance on both sides of each transfer, so
    // encoding is done once.
    balance.data = crypto::fhe::encode_lwe_ciphertext({std::vector<int64_t>(LWE_N, 3), 5, 0});
    for (size_t i = 0; i < n; ++i) {
        const core::Pubkey to = indexed_key(i, 0x93);
        f.ledger.accounts[to] = balance;
        // The data is copied here, not moved, because the same bytes are needed for the following
        // transactions.
        core::Transaction tx =
            signed_with(i, 0xD2, f, {to, vm::FHE_PROGRAM}, core::CompiledInstruction{2, {0, 1}, data});
        core::Account from = balance;
        from.lamports = 1000000;  // the sender's balance is its fee-paying account too
        // Must come after signed_with, which has just stored a plain wallet under this key. Done
        // earlier, the encrypted balance would be overwritten and the sender would have nothing to
        // send from.
        f.ledger.accounts[tx.account_keys[0]] = from;
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Signer i, party A of a channel of its own (margins 10^6 / 10^6), commits one entry of 1 lamport.
Fixture make_channel_entries(size_t n) {
    // Each signer has its own channel, so entries never wait for an earlier sequence number: each
    // is number 1 of a fresh channel.
    Fixture f = with_fee_state();
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> id{};
        std::memcpy(id.data(), &i, sizeof i);
        id[31] = 0xC4;
        const core::Pubkey channel = vm::programs::channel_key(id);
        core::Bytes data = {1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};  // tag 1, seq 1, delta 1
        // The transaction is made before the channel record because the record needs the signer's
        // key as party A, and that key is read from the finished transaction. The 17 data bytes
        // are the tag and two eight-byte numbers, sequence and delta.
        auto tx = signed_by(i, {channel, vm::CHANNEL_PROGRAM}, {2, {1, 0}, data});
        state::AccountingChannel c;
        c.channel_id = id;
        c.party_a = tx.account_keys[0];
        c.party_b = vm::repeated_id(0xB1);
        c.margin_a = c.margin_b = 1000000;
        c.expiry_slot = 1000;
        // Both margins of 1000000 are held by the channel account, hence its 2000000 lamports.
        // Changing a margin means changing this figure too.
        f.ledger.accounts[channel] = owned(vm::CHANNEL_PROGRAM, state::encode_accounting_channel(c), 2000000);
        f.ledger.accounts[tx.account_keys[0]] = owned(vm::SYSTEM_PROGRAM, {}, 1000000);
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Each signer submits an EVM job of 100 lamports for a provider agent, into a pool, through a
// binding of its own, authorised by the one EVM key's signature over the job (the secp256k1 key
// recovery is most of the instruction's work).
Fixture make_evm_jobs(size_t n) {
    // One EVM key signs for the whole batch, while binding, provider, pool and job differ by
    // index. The jobs therefore stay independent although they come from the same EVM address.
    Fixture f = with_fee_state();
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<uint8_t, 32> secret{};
    secret.fill(0x5A);
    secp256k1_pubkey pub;
    // Failure here or in the signing below stops the process, so no figures are reported for a
    // batch whose signatures were never made.
    if (!secp256k1_ec_pubkey_create(ctx, &pub, secret.data())) std::abort();
    std::array<uint8_t, 65> raw{};
    size_t raw_len = raw.size();
    secp256k1_ec_pubkey_serialize(ctx, raw.data(), &raw_len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // The uncompressed form is 65 bytes, a one-byte prefix followed by the two 32-byte
    // coordinates. The address is taken from the coordinates alone, so the view starts one byte in
    // and spans 64.
    const auto address = crypto::evm_address(std::span<const uint8_t, 64>(raw.data() + 1, 64));
    const core::Pubkey request_hash = vm::repeated_id(0x44);
    // Turns a number into eight little-endian bytes: 100 becomes 0x64 followed by seven zeros. The
    // signed message and the instruction data both use its result for the payment, so they carry
    // identical bytes.
    const auto le = [](uint64_t v) {
        core::Bytes b(8);
        for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(v >> (8 * k));
        return b;
    };
    for (size_t i = 0; i < n; ++i) {
        // The job's account is derived from provider and job id together and has no ledger entry.
        // The other three accounts are stored below before the transaction refers to them.
        const core::Pubkey binding = indexed_key(i, 0xE1), provider = indexed_key(i, 0xE2),
                           pool = indexed_key(i, 0xE3), job_id = indexed_key(i, 0xE4),
                           job = vm::programs::evm_job_key(provider, job_id);
        state::AgentAccountState agent;
        agent.owner = agent.agent_key = provider;
        agent.self_sovereign = true;
        f.ledger.accounts[provider] =
            owned(vm::AGENT_REGISTRY_PROGRAM, state::encode_agent_account_state(agent), 0);
        f.ledger.accounts[pool] =
            owned(vm::REVENUE_DIST_PROGRAM, state::encode_revenue_pool_state({provider, 0, 0, 1}), 0);
        // Ties the EVM address derived above to this provider. The address recovered from the
        // signature has to be this one for the job to count as authorised.
        f.ledger.accounts[binding] =
            owned(vm::EVM_BRIDGE_PROGRAM, state::encode_evm_agent_binding({address, provider, 1, 0, 0}), 0);

        // The signed message is job id, provider, payment, request hash and nonce, in this order
        // and without separators: 32 + 32 + 8 + 32 + 8 = 112 bytes. Field order and widths are
        // part of what is signed, so a change here changes the digest and the recovered key.
        core::Bytes signed_bytes(job_id.begin(), job_id.end());
        signed_bytes.insert(signed_bytes.end(), provider.begin(), provider.end());
        const auto payment = le(100);
        signed_bytes.insert(signed_bytes.end(), payment.begin(), payment.end());
        signed_bytes.insert(signed_bytes.end(), request_hash.begin(), request_hash.end());
        const auto nonce = le(0);
        signed_bytes.insert(signed_bytes.end(), nonce.begin(), nonce.end());
        const auto digest = core::sha256(signed_bytes);
        secp256k1_ecdsa_recoverable_signature sig;
        if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr))
            std::abort();
        std::array<uint8_t, 65> evm_sig{};
        int recid = 0;
        secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, evm_sig.data(), &recid, &sig);
        // The compact form fills the first 64 bytes, and the recovery id goes last, shifted by 27
        // as EVM signatures have it: id 0 becomes 27, id 1 becomes 28. Without it the public key
        // could not be recovered unambiguously.
        evm_sig[64] = static_cast<uint8_t>(27 + recid);

        // The data repeats job id, payment and request hash but neither the provider nor the
        // nonce; the provider is handed over as an account instead. With the signature it is 1 +
        // 32 + 8 + 32 + 65 = 138 bytes.
        core::Bytes data = {1};
        data.insert(data.end(), job_id.begin(), job_id.end());
        data.insert(data.end(), payment.begin(), payment.end());
        data.insert(data.end(), request_hash.begin(), request_hash.end());
        data.insert(data.end(), evm_sig.begin(), evm_sig.end());
        auto tx =
            signed_by(i, {job, binding, provider, pool, vm::EVM_BRIDGE_PROGRAM}, {5, {1, 2, 3, 4, 0}, data});
        f.ledger.accounts[tx.account_keys[0]] = owned(vm::SYSTEM_PROGRAM, {}, 1000000);
        f.batch.push_back(std::move(tx));
    }
    // The context is needed for each signature in the loop, so it is released only after the last
    // one.
    secp256k1_context_destroy(ctx);
    return f;
}

// One model: public inputs (model, a, b) and the constraint a · b = w; its key, and one proof of the
// statement (model 0x11…, a = 5, b = 7) that every settlement below carries.
struct ModelProof {
    crypto::groth16::ProvingKey pk;
    core::Bytes statement;
    std::array<uint8_t, crypto::groth16::Proof::kSize> proof{};
};

// Builds the key and proof on the first call and returns the same object from then on. The
// settlement fixture and the bare verification thus work on one and the same proof. The object is
// never deleted, so the returned reference stays valid until the process ends.
const ModelProof& model_proof() {
    using namespace crypto::groth16;
    static const ModelProof* m = [] {
        // Describes the circuit once for both passes: without values for the setup, with values
        // for proving. Both passes have to allocate the same variables in the same order, or the
        // key would belong to another circuit. The assignment 5 * 7 = 35 satisfies the single
        // constraint.
        auto circuit = [](ConstraintSystem& cs, bool values) {
            auto v = [&](uint64_t x) -> std::optional<Fr> {
                if (!values) return std::nullopt;
                return Fr::from_u64(x);
            };
            (void)cs.alloc_input(v(0x11));
            const auto a = *cs.alloc_input(v(5));
            const auto b = *cs.alloc_input(v(7));
            const auto w = *cs.alloc_witness(v(35));
            cs.enforce(a, b, w);
        };
        auto* out = new ModelProof;
        ConstraintSystem setup_cs(ConstraintSystem::Mode::Setup);
        circuit(setup_cs, false);
        // The setup draws fresh randomness, so the key differs from one process to the next. That
        // is why the proof is made right after it and not kept as a constant.
        out->pk = *setup(setup_cs, SetupRandomness::random());
        ConstraintSystem cs(ConstraintSystem::Mode::Prove);
        circuit(cs, true);
        out->proof = encode_proof(*prove(out->pk, cs));
        // Three fields of 32 bytes, one for each public input in the order they were allocated.
        // Small values fit in a field's first byte, little-endian, which puts them at offsets 0,
        // 32 and 64.
        out->statement.assign(96, 0);
        out->statement[0] = 0x11;
        out->statement[32] = 5;
        out->statement[64] = 7;
        return out;
    }();
    return *m;
}

// Agent i's key signs and pays 1 lamport into its own bot's pool for task i, proven against the one
// registered model (read by every transaction).
Fixture make_verify_and_settle(size_t n) {
    // Fetching the shared proof first means the setup and proving are finished before any account
    // is made. It costs this time only if nothing asked for the proof earlier.
    const ModelProof& model = model_proof();
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey registry = vm::repeated_id(0xE0);
    core::Writer vk;
    // The registration stores the verifying key in its compressed encoding, so work on this
    // account begins from bytes. The bare verification benchmark uses a prepared key instead, and
    // the gap between the two includes that decoding.
    crypto::groth16::encode_compressed(vk, model.pk.vk);
    core::Hash model_hash{};
    // Has to equal the first 32 bytes of the statement, which also begin with 0x11 and are
    // otherwise zero. That is what connects the registered model to the proof's first public
    // input.
    model_hash[0] = 0x11;
    core::Account registry_account;
    registry_account.owner = vm::ZKML_TEE_PROGRAM;
    registry_account.data =
        state::encode_model_registration({model_hash, vm::repeated_id(0xE1), vk.take(), 1});
    f.ledger.accounts[registry] = registry_account;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0x74;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey agent{}, pool{}, task{};
        std::memcpy(agent.data(), &i, sizeof i);
        std::memcpy(pool.data(), &i, sizeof i);
        std::memcpy(task.data(), &i, sizeof i);
        agent[31] = 0xA0;
        pool[31] = 0x9A;
        task[31] = 0x7A;
        state::AgentAccountState record;
        record.owner = record.agent_key = kp.public_key;
        record.self_sovereign = true;
        core::Account agent_account;
        agent_account.owner = vm::AGENT_REGISTRY_PROGRAM;
        agent_account.data = state::encode_agent_account_state(record);
        f.ledger.accounts[agent] = agent_account;
        core::Account pool_account;
        pool_account.owner = vm::REVENUE_DIST_PROGRAM;
        // The pool belongs to the agent's key, the same key that the task's proof address is
        // derived from below, so agent, task and pool fit together for each index.
        pool_account.data = state::encode_revenue_pool_state({agent, 0, 0, 100});
        f.ledger.accounts[pool] = pool_account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key,
                           vm::programs::task_proof_key(agent, task),
                           agent,
                           pool,
                           vm::REVENUE_DIST_PROGRAM,
                           registry,
                           vm::ZKML_TEE_PROGRAM};
        core::Writer data;
        // The fields are the tag 2, the proof kind, the task, the 96-byte statement, the payment
        // of 1, a zero hash and the proof. Up to the proof that is 1 + 1 + 32 + 96 + 8 + 32 = 170
        // bytes.
        data.u8(2);
        data.u8(0);  // ZK_ML
        data.raw(task);
        data.raw(model.statement);
        data.u64(1);
        data.raw(core::Hash{});
        data.raw(model.proof);
        // Seven keys are named, and the program is the last of them, at position 6. It receives
        // the new proof record, agent, pool, signer, revenue program and registry, in that order.
        tx.instructions = {core::CompiledInstruction{6, {1, 2, 3, 0, 4, 5}, data.take()}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Signer i checks the lineage of model i (depth 3 of at most 5, 2 RLHF rounds of at least 1, its
// alignment hash required).
Fixture make_verify_lineage(size_t n) {
    // Nothing here is shared but the fee state: each signer has a provenance record of its own,
    // and the instruction merely compares it with the limits in the data.
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0x85;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey provenance{};
        core::Hash model{};
        std::memcpy(provenance.data(), &i, sizeof i);
        std::memcpy(model.data(), &i, sizeof i);
        provenance[31] = 0xF2;
        model[31] = 0x22;
        state::ModelProvenance p;
        p.model_hash = model;
        p.base_model_hash = vm::repeated_id(0x21);
        p.finetune_depth = 3;
        p.rlhf_rounds = 2;
        p.alignment_hash = vm::repeated_id(0x44);
        core::Account account;
        account.owner = vm::PROVENANCE_PROGRAM;
        account.data = state::encode_model_provenance(p);
        f.ledger.accounts[provenance] = account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, provenance, vm::PROVENANCE_PROGRAM};
        core::Writer data;
        data.u8(2);
        // The model's hash has to be the one stored in the record. The two numbers after it are
        // the greatest depth, 5 against the stored 3, and the fewest rounds, 1 against the stored
        // 2, so both conditions hold.
        data.raw(model);
        data.u32(5);
        data.u32(1);
        data.raw(p.alignment_hash);
        // Passes the provenance record alone. The signer pays for the transaction but is not
        // handed to the program.
        tx.instructions = {core::CompiledInstruction{2, {1}, data.take()}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// One batch per iteration on `workers` threads (first argument). Second argument 0: the node meets
// each transaction for the first time, so every signature is checked (the remembered verifications
// are forgotten before each iteration, outside the timing); 1: every transaction was verified
// before (as when it reached the node by gossip), so its check is remembered. A run on more than
// one worker reports its rate against the one-worker run of the same work ("vs_1_worker").
// Client i signs a violation report on its own commitment with agent i (penalty 1, fund 1000):
// the agent's task proof says the task completed 100 slots after its start, 10 are promised.
Fixture make_sla_reports(size_t n) {
    // Violation record, commitment and task proof are all private to the index, so reports are
    // independent. The violation's account is derived from commitment and task and is absent from
    // the ledger at the start.
    Fixture f = with_fee_state();
    for (size_t i = 0; i < n; ++i) {
        core::Pubkey agent{}, sla{}, task{};
        std::memcpy(agent.data(), &i, sizeof i);
        std::memcpy(sla.data(), &i, sizeof i);
        std::memcpy(task.data(), &i, sizeof i);
        agent[31] = 0xA0;
        sla[31] = 0x5A;
        task[31] = 0x7A;
        const core::Pubkey proof = vm::programs::task_proof_key(agent, task);
        // The proof record supplies the completion at slot 100. With the start slot 0 sent in the
        // data the task took 100 - 0 = 100 slots, which is more than the 10 promised, so the
        // report is justified.
        f.ledger.accounts[proof] = owned(
            vm::ZKML_TEE_PROGRAM, state::encode_task_proof_record({task, agent, {}, {}, {}, 0, 100, 1}), 0);
        const core::Pubkey violation = vm::programs::sla_violation_key(sla, task);
        // Tag 1, task id, start slot 0.
        core::Bytes data = {1};
        data.insert(data.end(), task.begin(), task.end());
        data.insert(data.end(), 8, 0);
        // The commitment's key is enough to build the transaction, and its record can follow. That
        // order is needed because the record must name the client, whose key comes out of this
        // call.
        auto tx = signed_by(i, {violation, sla, proof, vm::SLA_PROGRAM}, {4, {1, 2, 3, 0}, data});
        const core::Pubkey client = tx.account_keys[0];
        f.ledger.accounts[client] = owned(vm::SYSTEM_PROGRAM, {}, 1000000);
        f.ledger.accounts[sla] =
            owned(vm::SLA_PROGRAM,
                  state::encode_sla_commitment({sla, agent, client, 10, 0, 1, 1000, 0, true, 1}), 1000);
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Times a fixture's batch for the worker count and signature mode in the two arguments, then
// publishes the rate and the number of re-executed transactions. `work` names the baseline and has
// to be unique among the benchmarks, or one would be compared with another's one-worker rate.
// expected_failed is the exact number of failures the fixture is built to produce.
void run(benchmark::State& st, const Fixture& f, const std::string& work, size_t expected_failed = 0) {
    // Survives between calls, so a run on several workers can find the rate left by the one-worker
    // run. Runs repeated with more iterations simply replace the earlier value.
    static std::map<std::string, double> one_worker_rate;
    const int workers = static_cast<int>(st.range(0));
    const bool remembered = st.range(1) != 0;
    // Caps the threads that take part, the calling thread included. With one worker the loop
    // therefore stays on the caller, which is what makes that run a serial baseline through the
    // same code.
    tbb::task_arena arena(workers);
    vm::ParallelFor pfor = [&](size_t n, const std::function<void(size_t)>& body) {
        // The loop has to be started inside the arena: outside it, parallel_for would use the
        // surrounding arena and ignore the cap.
        arena.execute([&] { tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); }); });
    };
    // Clears what an earlier benchmark may have left behind. In the remembered mode the loop below
    // then verifies each transaction once, before timing begins.
    core::forget_verified_transactions();
    if (remembered)
        for (const auto& tx : f.batch) (void)core::verify_transaction_signatures(tx);
    size_t reexecuted = 0, failed = 0;
    std::chrono::duration<double> busy{0};
    for (auto _ : st) {
        // Executing a batch leaves its signatures remembered, so without this only the first
        // iteration would check them. The clearing itself is kept off the benchmark's clock.
        if (!remembered) {
            st.PauseTiming();
            core::forget_verified_transactions();
            st.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        // The ledger is passed as const and the results come back in `out`, so the next iteration
        // sees the same starting accounts and the transactions are as valid as before.
        auto out = vm::execute_batch(f.ledger, f.batch, 5, vm::repeated_id(0x1E), pfor);
        // A second clock around the execution alone. The benchmark's own time also takes in the
        // release of `out` at the end of the iteration, which this one leaves out.
        busy += std::chrono::steady_clock::now() - t0;
        reexecuted = out.reexecuted;
        failed = out.failed;
        benchmark::DoNotOptimize(out);
    }
    // Compares the last iteration's count and demands equality, so too few failures are reported
    // as well as too many. A fixture that no longer fits its program shows up as an error instead
    // of as a fast rate.
    if (failed != expected_failed) st.SkipWithError("transactions of the batch failed");
    // Counts the transactions in the batch, failed ones included: 10000 transactions over 5
    // iterations in 0.5 seconds give 50000 / 0.5 = 100000 per second. If no time was recorded the
    // rate is 0 rather than a division by zero.
    const double rate =
        busy.count() > 0 ? static_cast<double>(f.batch.size() * st.iterations()) / busy.count() : 0;
    const std::string key = work + (remembered ? "/remembered" : "/checked");
    // The two signature modes have separate baselines, so a remembered run is never compared with
    // a checked one.
    if (workers == 1) one_worker_rate[key] = rate;
    st.counters["tx/s"] = rate;
    st.counters["reexecuted"] = static_cast<double>(reexecuted);
    // If the one-worker run was filtered out or yielded no rate, the comparison is left out
    // instead of being divided by zero.
    if (workers != 1 && one_worker_rate.contains(key) && one_worker_rate[key] > 0)
        st.counters["vs_1_worker"] = rate / one_worker_rate[key];
}

// The static fixture is built on the first call and kept for the other argument pairs, so 10000
// key pairs and signatures are made once. It is ready before run() starts timing. The other batch
// benchmarks follow the same pattern.
void BM_BatchDistinct(benchmark::State& st) {
    static const Fixture f = make(10000, false);
    run(st, f, "distinct");
}
// A slot's committed list as three validators make it under gossip: each put every transfer into
// its own vertex, so the list holds the transfers three times over, vertex after vertex; the later
// two copies fail on the nonce. The fee state charges the minimum base fee, so every transfer also
// burns and moves the fee state, as on a node. The failures are logged (into /dev/null here).
Fixture make_committed_list(size_t n) {
    Fixture f = make(n, false);
    // Changes the account's data after the transactions were signed. That is allowed because a
    // signature covers the transaction's message and not the contents of the accounts it meets.
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID].data = state::encode_fee_state({1, 0});
    f.ledger.accounts[vm::BURNED_SUPPLY_ACCOUNT_ID] =
        owned(vm::VORN_BURN_PROGRAM_ID, state::encode_burned_supply({}), 0);
    // Taken before the loop, since the batch grows inside it and a bound read from the batch would
    // never be reached. With n = 10000 transfer 7 ends up at positions 7, 10007 and 20007.
    const size_t distinct = f.batch.size();
    for (int copy = 0; copy < 2; ++copy)
        for (size_t i = 0; i < distinct; ++i) f.batch.push_back(f.batch[i]);
    return f;
}
void BM_BatchCommittedList(benchmark::State& st) {
    static const Fixture f = make_committed_list(10000);
    // Opened once and kept open for later calls. If it cannot be opened, the log's output is left
    // where it was.
    static std::FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull) log::set_output(devnull);
    // Of 30000 transactions 30000 / 3 * 2 = 20000 are repeats and must fail; run() reports an
    // error for any other number. The rate counts the repeats too, so it is not a rate of
    // successful transfers.
    run(st, f, "committed_list", f.batch.size() / 3 * 2);
    // Sends the log back to standard output, so the benchmarks that follow do not lose their
    // messages.
    log::set_output(stdout);
}
void BM_BatchHotAccount(benchmark::State& st) {
    // Same size and same work as the distinct batch; the one difference is the shared recipient.
    // Comparing the two, along with their re-execution counts, shows what contention on one
    // account costs.
    static const Fixture f = make(10000, true);
    run(st, f, "hot_account");
}
void BM_BatchTokenTransfer(benchmark::State& st) {
    static const Fixture f = make_token_transfers(10000);
    run(st, f, "token_transfer");
}
void BM_BatchAgentAction(benchmark::State& st) {
    static const Fixture f = make_agent_actions(10000);
    run(st, f, "agent_action");
}
void BM_BatchVerifyAndSettle(benchmark::State& st) {
    // The batch is a tenth of the usual size. The rate is per transaction, so it can still be set
    // beside the others, whereas the time per iteration cannot.
    static const Fixture f = make_verify_and_settle(1000);
    run(st, f, "verify_and_settle");
}
void BM_BatchVerifyLineage(benchmark::State& st) {
    static const Fixture f = make_verify_lineage(10000);
    run(st, f, "verify_lineage");
}
// The reference for VerifyAndSettle: one Groth16 verification of the same proof with a key prepared
// beforehand (no key decoding, no preparation, no transaction around it).
void BM_BareGroth16Verify(benchmark::State& st) {
    using namespace crypto::groth16;
    const ModelProof& model = model_proof();
    // Prepared and decoded outside the loop, so an iteration contains the verification and nothing
    // else.
    const PreparedVerifyingKey pvk = prepare_verifying_key(model.pk.vk);
    const Proof proof = *decode_proof(model.proof);
    // The same three values, in the same order, as the public inputs allocated in model_proof().
    // Another order would describe a different statement, and the proof would not hold for it.
    const std::vector<Fr> inputs = {Fr::from_u64(0x11), Fr::from_u64(5), Fr::from_u64(7)};
    for (auto _ : st) benchmark::DoNotOptimize(verify(pvk, proof, inputs));
    // Reported as verifications per second, which can be read directly against the transactions
    // per second of the settlement batch.
    st.counters["verify/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
void BM_BatchBotShareTransfer(benchmark::State& st) {
    static const Fixture f = make_share_transfers(10000);
    run(st, f, "bot_share_transfer");
}
void BM_BatchGovernanceVote(benchmark::State& st) {
    // As many proposals as voters, so i % 10000 is i and each proposal receives exactly one vote.
    static const Fixture f = make_votes(10000, 10000);
    run(st, f, "governance_vote");
}
void BM_BatchGovernanceVoteOneProposal(benchmark::State& st) {
    // With one proposal i % 1 is 0 for each voter, so all 10000 votes fall on the same record: the
    // opposite extreme to the benchmark above.
    static const Fixture f = make_votes(10000, 1);
    run(st, f, "governance_vote_one_proposal");
}

void BM_BatchA2aCommitStep(benchmark::State& st) {
    static const Fixture f = make_a2a_steps(10000);
    run(st, f, "a2a_commit_step");
}
void BM_BatchIntentSubmitBid(benchmark::State& st) {
    static const Fixture f = make_intent_bids(10000);
    run(st, f, "intent_submit_bid");
}
void BM_BatchDisputeRaise(benchmark::State& st) {
    static const Fixture f = make_dispute_raises(10000);
    run(st, f, "dispute_raise");
}
void BM_BatchCreditRecordTask(benchmark::State& st) {
    static const Fixture f = make_credit_tasks(10000);
    run(st, f, "credit_record_task");
}

void BM_BatchMarketSwap(benchmark::State& st) {
    static const Fixture f = make_swaps(10000);
    run(st, f, "market_swap");
}
void BM_BatchRevenueDeposit(benchmark::State& st) {
    static const Fixture f = make_deposits(10000);
    run(st, f, "revenue_deposit");
}

void BM_BatchShieldedDeposit(benchmark::State& st) {
    static const Fixture f = make_shielded_deposits(10000);
    run(st, f, "shielded_deposit");
}
void BM_BatchShieldedWithdraw(benchmark::State& st) {
    // Building this fixture takes one proof for each of the 1000 withdrawals, all before the timed
    // loop.
    static const Fixture f = make_shielded_withdrawals(1000);
    run(st, f, "shielded_withdraw");
}
void BM_BatchFheTransfer(benchmark::State& st) {
    // Here a single proof is shared by the 1000 transfers, so setup is light in comparison with
    // the withdrawals, while each transaction still carries the full ciphertext and proof.
    static const Fixture f = make_fhe_transfers(1000);
    run(st, f, "fhe_transfer");
}
void BM_BatchChannelEntry(benchmark::State& st) {
    static const Fixture f = make_channel_entries(10000);
    run(st, f, "channel_entry");
}
void BM_BatchEvmSubmitJob(benchmark::State& st) {
    static const Fixture f = make_evm_jobs(10000);
    run(st, f, "evm_submit_job");
}
void BM_BatchSlaReportViolation(benchmark::State& st) {
    static const Fixture f = make_sla_reports(10000);
    run(st, f, "sla_report_violation");
}

// Workers, then signatures checked (0) or remembered (1).
void worker_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"workers", "remembered"});
    // The order matters: the inner loop puts one worker before eight, giving (1, 0), (8, 0), (1,
    // 1), (8, 1). Each run on eight workers thus finds the baseline of its own mode already
    // recorded.
    for (int remembered : {0, 1})
        for (int workers : {1, 8}) b->Args({workers, remembered});
    // Wall-clock time is needed because the work is spread over several threads. The processor
    // time of the calling thread alone would leave out what the others did.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_BatchDistinct)->Apply(worker_args);
BENCHMARK(BM_BatchHotAccount)->Apply(worker_args);
BENCHMARK(BM_BatchCommittedList)->Apply(worker_args);
BENCHMARK(BM_BatchTokenTransfer)->Apply(worker_args);
BENCHMARK(BM_BatchAgentAction)->Apply(worker_args);
BENCHMARK(BM_BatchBotShareTransfer)->Apply(worker_args);
BENCHMARK(BM_BatchMarketSwap)->Apply(worker_args);
BENCHMARK(BM_BatchRevenueDeposit)->Apply(worker_args);
BENCHMARK(BM_BatchGovernanceVote)->Apply(worker_args);
BENCHMARK(BM_BatchGovernanceVoteOneProposal)->Apply(worker_args);
BENCHMARK(BM_BatchA2aCommitStep)->Apply(worker_args);
BENCHMARK(BM_BatchIntentSubmitBid)->Apply(worker_args);
BENCHMARK(BM_BatchDisputeRaise)->Apply(worker_args);
BENCHMARK(BM_BatchCreditRecordTask)->Apply(worker_args);
BENCHMARK(BM_BatchShieldedDeposit)->Apply(worker_args);
BENCHMARK(BM_BatchShieldedWithdraw)->Apply(worker_args);
BENCHMARK(BM_BatchFheTransfer)->Apply(worker_args);
BENCHMARK(BM_BatchChannelEntry)->Apply(worker_args);
BENCHMARK(BM_BatchEvmSubmitJob)->Apply(worker_args);
BENCHMARK(BM_BatchVerifyAndSettle)->Apply(worker_args);
BENCHMARK(BM_BatchVerifyLineage)->Apply(worker_args);
BENCHMARK(BM_BatchSlaReportViolation)->Apply(worker_args);
// Registered without worker arguments, as it neither reads them nor goes through run(); it stands
// as a single reference figure.
BENCHMARK(BM_BareGroth16Verify)->Unit(benchmark::kMillisecond);
}  // namespace
