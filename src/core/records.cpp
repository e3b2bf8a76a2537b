/*
 * Turns the node's records into bytes and back, and derives from them the bytes a transaction's
 * signers sign, its signer keys and a vertex's id. Each decoder reads its fields in exactly the
 * order the matching encoder writes them, so the two must change together. Records nest by calling
 * each other's encoder and decoder on the same Writer or Reader, with no framing around the inner
 * record. Variable-length fields carry a length or count, while keys, hashes and the 12-byte nonce
 * are raw because their size is fixed.
 */
#include "core/records.h"

#include "core/hash.h"

namespace vorn::core {
namespace {

// Smallest encoded sizes, used to bound reservations for declared counts.
constexpr size_t kMinTransaction = 8 + 8 + 8 + 8 + 1 + 12;
// The index byte and the length prefixes of two empty byte strings, 17 bytes in all.
constexpr size_t kMinInstruction = 1 + 8 + 8;

// Used for the transaction encoding and for transaction_message_bytes, so a change here alters
// what signers sign as well as the stored form.
void encode_instructions(Writer& w, const std::vector<CompiledInstruction>& ixs) {
    w.list(ixs, [](Writer& w, const CompiledInstruction& ix) { encode(w, ix); });
}

void encode_transactions(Writer& w, const std::vector<Transaction>& txs) {
    w.list(txs, [](Writer& w, const Transaction& tx) { encode(w, tx); });
}

Result<std::vector<Transaction>> decode_transactions(Reader& r) {
    return r.list<Transaction>([](Reader& r) { return decode_transaction(r); }, kMinTransaction);
}

// Reads signatures and DKG commitments alike; 8 is the length prefix of an empty string, the
// smallest element possible.
Result<std::vector<Bytes>> decode_byte_strings(Reader& r) {
    return r.list<Bytes>([](Reader& r) { return r.bytes(); }, 8);
}

}  // namespace

void encode(Writer& w, const CompiledInstruction& v) {
    w.u8(v.program_id_index);
    w.bytes(v.accounts);
    w.bytes(v.data);
}

// Signatures carry a length each because their type does not fix one; keys need none. One 64-byte
// signature, one key and no instructions take 45 + 72 - 8 + 8 + 32 = 149 bytes, where 45 is
// kMinTransaction.
void encode(Writer& w, const Transaction& v) {
    w.list(v.signatures, [](Writer& w, const Signature& s) { w.bytes(s); });
    w.list(v.account_keys, [](Writer& w, const Pubkey& k) { w.raw(k); });
    encode_instructions(w, v.instructions);
    w.u64(v.nonce);
    w.boolean(v.is_encrypted);
    w.raw(v.threshold_nonce);
}

void encode(Writer& w, const Account& v) {
    w.u64(v.lamports);
    w.bytes(v.data);
    w.raw(v.owner);
    w.boolean(v.executable);
    w.u64(v.rent_epoch);
    w.u64(v.nonce);
}

void encode(Writer& w, const Block& v) {
    w.u64(v.slot);
    w.raw(v.hash);
    w.raw(v.parent_hash);
    encode_transactions(w, v.transactions);
    // The flag is written even without a proof, since decode_block reads it to learn whether proof
    // bytes or the signature come next.
    w.boolean(v.zk_burn_proof.has_value());
    if (v.zk_burn_proof) w.bytes(*v.zk_burn_proof);
    w.bytes(v.signature);
    w.raw(v.leader);
}

void encode(Writer& w, const DagVertex& v) {
    w.raw(v.id);
    w.u64(v.round);
    w.raw(v.author);
    encode_transactions(w, v.transactions);
    w.list(v.parents, [](Writer& w, const Hash& h) { w.raw(h); });
    w.bytes(v.signature);
}

// This form has length prefixes and includes the signature; strategy_signal_signed_bytes joins the
// strings raw and leaves the signature out, so neither can stand in for the other.
void encode(Writer& w, const StrategySignal& v) {
    w.str(v.id);
    w.str(v.strategy_id);
    w.str(v.symbol);
    w.str(v.decision);
    w.f64(v.confidence);
    w.u64(v.timestamp);
    w.raw(v.provider_pubkey);
    w.bytes(v.signature);
}

void encode(Writer& w, const AgentMessage& v) {
    w.str(v.id);
    w.raw(v.from);
    w.raw(v.to);
    w.str(v.message_type);
    w.bytes(v.payload);
    w.bytes(v.signature);
}

void encode(Writer& w, const DkgShare& v) {
    w.u32(v.dealer_idx);
    w.u32(v.recipient_idx);
    w.bytes(v.share);
}

void encode(Writer& w, const DkgCommitments& v) {
    w.list(v.commitments, [](Writer& w, const Bytes& c) { w.bytes(c); });
}

void encode(Writer& w, const EpochDkgShare& v) {
    w.u64(v.epoch);
    w.raw(v.dealer);
    encode(w, v.commitments);
    w.list(v.shares, [](Writer& w, const DkgShare& s) { encode(w, s); });
    w.bytes(v.signature);
}

void encode(Writer& w, const LweCiphertext& v) {
    w.list(v.a, [](Writer& w, int64_t c) { w.i64(c); });
    w.i64(v.b);
    w.u32(v.noise);
}

// One statement per field keeps the reads in encoding order; as arguments of a single call they
// could run in any order.
Result<CompiledInstruction> decode_instruction(Reader& r) {
    CompiledInstruction ix;
    ix.program_id_index = VORN_TRY(r.u8());
    ix.accounts = VORN_TRY(r.bytes());
    ix.data = VORN_TRY(r.bytes());
    return ix;
}

// Signature lengths and the number of signatures against keys are not judged here;
// verify_transaction_signatures refuses such mismatches later.
Result<Transaction> decode_transaction(Reader& r) {
    Transaction tx;
    tx.signatures = VORN_TRY(decode_byte_strings(r));
    tx.account_keys = VORN_TRY(r.list<Pubkey>([](Reader& r) { return r.array<32>(); }, 32));
    tx.instructions = VORN_TRY(
        r.list<CompiledInstruction>([](Reader& r) { return decode_instruction(r); }, kMinInstruction));
    tx.nonce = VORN_TRY(r.u64());
    tx.is_encrypted = VORN_TRY(r.boolean());
    tx.threshold_nonce = VORN_TRY(r.array<12>());
    return tx;
}

Result<Account> decode_account(Reader& r) {
    Account a;
    a.lamports = VORN_TRY(r.u64());
    a.data = VORN_TRY(r.bytes());
    a.owner = VORN_TRY(r.array<32>());
    a.executable = VORN_TRY(r.boolean());
    a.rent_epoch = VORN_TRY(r.u64());
    a.nonce = VORN_TRY(r.u64());
    return a;
}

Result<Block> decode_block(Reader& r) {
    Block b;
    b.slot = VORN_TRY(r.u64());
    b.hash = VORN_TRY(r.array<32>());
    b.parent_hash = VORN_TRY(r.array<32>());
    b.transactions = VORN_TRY(decode_transactions(r));
    if (VORN_TRY(r.option_tag())) b.zk_burn_proof = VORN_TRY(r.bytes());
    b.signature = VORN_TRY(r.bytes());
    b.leader = VORN_TRY(r.array<32>());
    return b;
}

Result<DagVertex> decode_dag_vertex(Reader& r) {
    DagVertex v;
    v.id = VORN_TRY(r.array<32>());
    v.round = VORN_TRY(r.u64());
    v.author = VORN_TRY(r.array<32>());
    v.transactions = VORN_TRY(decode_transactions(r));
    v.parents = VORN_TRY(r.list<Hash>([](Reader& r) { return r.array<32>(); }, 32));
    v.signature = VORN_TRY(r.bytes());
    return v;
}

Result<StrategySignal> decode_strategy_signal(Reader& r) {
    StrategySignal s;
    s.id = VORN_TRY(r.str());
    s.strategy_id = VORN_TRY(r.str());
    s.symbol = VORN_TRY(r.str());
    s.decision = VORN_TRY(r.str());
    s.confidence = VORN_TRY(r.f64());
    s.timestamp = VORN_TRY(r.u64());
    s.provider_pubkey = VORN_TRY(r.array<32>());
    s.signature = VORN_TRY(r.bytes());
    return s;
}

Result<AgentMessage> decode_agent_message(Reader& r) {
    AgentMessage m;
    m.id = VORN_TRY(r.str());
    m.from = VORN_TRY(r.array<32>());
    m.to = VORN_TRY(r.array<32>());
    m.message_type = VORN_TRY(r.str());
    m.payload = VORN_TRY(r.bytes());
    m.signature = VORN_TRY(r.bytes());
    return m;
}

Result<DkgShare> decode_dkg_share(Reader& r) {
    DkgShare s;
    s.dealer_idx = VORN_TRY(r.u32());
    s.recipient_idx = VORN_TRY(r.u32());
    s.share = VORN_TRY(r.bytes());
    return s;
}

Result<DkgCommitments> decode_dkg_commitments(Reader& r) {
    DkgCommitments c;
    c.commitments = VORN_TRY(decode_byte_strings(r));
    return c;
}

Result<EpochDkgShare> decode_epoch_dkg_share(Reader& r) {
    EpochDkgShare e;
    e.epoch = VORN_TRY(r.u64());
    e.dealer = VORN_TRY(r.array<32>());
    e.commitments = VORN_TRY(decode_dkg_commitments(r));
    // The smallest share is two 4-byte indices and the length prefix of an empty byte string: 4 +
    // 4 + 8 = 16.
    e.shares = VORN_TRY(r.list<DkgShare>([](Reader& r) { return decode_dkg_share(r); }, 16));
    e.signature = VORN_TRY(r.bytes());
    return e;
}

Result<LweCiphertext> decode_lwe_ciphertext(Reader& r) {
    LweCiphertext c;
    // The coefficient count comes from the input and is not held to 512; 8 is the width of one
    // coefficient.
    c.a = VORN_TRY(r.list<int64_t>([](Reader& r) { return r.i64(); }, 8));
    c.b = VORN_TRY(r.i64());
    c.noise = VORN_TRY(r.u32());
    return c;
}

// Instructions are preceded by their count, but the keys are not. With no instructions and two
// keys the result is 8 + 64 + 8 = 80 bytes. Any change to order or layout makes existing
// signatures fail to verify.
Bytes transaction_message_bytes(const Transaction& tx) {
    Writer w;
    encode_instructions(w, tx.instructions);
    for (const auto& k : tx.account_keys) w.raw(k);
    w.u64(tx.nonce);
    return w.take();
}

// Signature i belongs to key i, so the signers are a prefix of the key list. The cap keeps the end
// iterator inside that list when there are more signatures than keys. No signature is checked
// here, and a key listed twice is returned twice.
std::vector<Pubkey> signer_set(const Transaction& tx) {
    size_t n = std::min(tx.signatures.size(), tx.account_keys.size());
    return {tx.account_keys.begin(), tx.account_keys.begin() + static_cast<ptrdiff_t>(n)};
}

// Parents and transactions are hashed in the order given, so the same sets in another order yield
// another id.
Hash dag_vertex_id(uint64_t round, const Pubkey& author, std::span<const Hash> parents,
                   std::span<const Transaction> transactions) {
    Sha256 h;
    std::array<uint8_t, 8> round_le{};
    // Shifting fixes the byte order on every host: round 258 becomes 02 01 followed by six zero
    // bytes.
    for (size_t i = 0; i < 8; ++i) round_le[i] = static_cast<uint8_t>(round >> (8 * i));
    h.update(round_le);
    h.update(author);
    for (const Hash& parent : parents) h.update(parent);
    for (const Transaction& tx : transactions)
        if (!tx.signatures.empty()) h.update(tx.signatures.front());
    return h.finish();
}

}  // namespace vorn::core
