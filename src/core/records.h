#pragma once
// The records every subsystem passes around, with their binary encodings. Copies are deep: each
// record owns its vectors (plain value semantics).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/hex.h"

namespace vorn::core {

using Hash = std::array<uint8_t, 32>;
using Signature = Bytes;  // valid ones hold exactly 64 bytes

struct CompiledInstruction {
    uint8_t program_id_index = 0;
    Bytes accounts;
    Bytes data;
    bool operator==(const CompiledInstruction&) const = default;
};

struct Transaction {
    std::vector<Signature> signatures;
    std::vector<Pubkey> account_keys;
    std::vector<CompiledInstruction> instructions;
    uint64_t nonce = 0;
    bool is_encrypted = false;
    std::array<uint8_t, 12> threshold_nonce{};
    bool operator==(const Transaction&) const = default;
};

struct Account {
    uint64_t lamports = 0;
    Bytes data;
    Pubkey owner{};
    bool executable = false;
    uint64_t rent_epoch = 0;
    uint64_t nonce = 0;
    bool operator==(const Account&) const = default;
};

struct Block {
    uint64_t slot = 0;
    Hash hash{};
    Hash parent_hash{};
    std::vector<Transaction> transactions;
    std::optional<Bytes> zk_burn_proof;
    Signature signature;
    Pubkey leader{};
    bool operator==(const Block&) const = default;
};

struct DagVertex {
    Hash id{};
    uint64_t round = 0;
    Pubkey author{};
    std::vector<Transaction> transactions;
    std::vector<Hash> parents;
    Signature signature;
    bool operator==(const DagVertex&) const = default;
};

struct StrategySignal {
    std::string id;
    std::string strategy_id;
    std::string symbol;
    std::string decision;
    double confidence = 0.0;
    uint64_t timestamp = 0;
    Pubkey provider_pubkey{};
    Signature signature;
    bool operator==(const StrategySignal&) const = default;
};

struct AgentMessage {
    std::string id;
    Pubkey from{};
    Pubkey to{};
    std::string message_type;
    Bytes payload;
    Signature signature;
    bool operator==(const AgentMessage&) const = default;
};

struct DkgShare {
    uint32_t dealer_idx = 0;
    uint32_t recipient_idx = 0;
    Bytes share;  // a 32-byte little-endian scalar
    bool operator==(const DkgShare&) const = default;
};

struct DkgCommitments {
    std::vector<Bytes> commitments;  // 48-byte compressed G1 points
    bool operator==(const DkgCommitments&) const = default;
};

struct EpochDkgShare {
    uint64_t epoch = 0;
    Pubkey dealer{};
    DkgCommitments commitments;
    std::vector<DkgShare> shares;
    Signature signature;
    bool operator==(const EpochDkgShare&) const = default;
};

// 512 mask coefficients in every ciphertext the node makes; a decoded one keeps whatever it carries.
struct LweCiphertext {
    std::vector<int64_t> a;  // mask coefficients
    int64_t b = 0;           // body
    uint32_t noise = 0;
    bool operator==(const LweCiphertext&) const = default;
};

// The block's burn proof: a 32-byte challenge, then a compressed Groth16 proof (A, B, C).
inline constexpr size_t kZkBurnProofSize = 224;

// Encoders never fail; decoders read from the reader's position and leave trailing bytes.
void encode(Writer& w, const CompiledInstruction& v);
void encode(Writer& w, const Transaction& v);
void encode(Writer& w, const Account& v);
void encode(Writer& w, const Block& v);
void encode(Writer& w, const DagVertex& v);
void encode(Writer& w, const StrategySignal& v);
void encode(Writer& w, const AgentMessage& v);
void encode(Writer& w, const DkgShare& v);
void encode(Writer& w, const DkgCommitments& v);
void encode(Writer& w, const EpochDkgShare& v);
void encode(Writer& w, const LweCiphertext& v);

Result<CompiledInstruction> decode_instruction(Reader& r);
Result<Transaction> decode_transaction(Reader& r);
Result<Account> decode_account(Reader& r);
Result<Block> decode_block(Reader& r);
Result<DagVertex> decode_dag_vertex(Reader& r);
Result<StrategySignal> decode_strategy_signal(Reader& r);
Result<AgentMessage> decode_agent_message(Reader& r);
Result<DkgShare> decode_dkg_share(Reader& r);
Result<DkgCommitments> decode_dkg_commitments(Reader& r);
Result<EpochDkgShare> decode_epoch_dkg_share(Reader& r);
Result<LweCiphertext> decode_lwe_ciphertext(Reader& r);

// The whole encoding of one record.
template <class T>
Bytes encode_to_bytes(const T& v) {
    Writer w;
    encode(w, v);
    return w.take();
}

// The size of a record's encoding, counted by the encoder itself without writing the bytes.
template <class T>
size_t encoded_size(const T& v) {
    Writer w = Writer::counter();
    encode(w, v);
    return w.size();
}

// The bytes every signer of a transaction signs: the instruction list, every account key raw,
// then the nonce (signatures, is_encrypted and threshold_nonce are not covered).
Bytes transaction_message_bytes(const Transaction& tx);

// The first n account keys, n = number of signatures (capped at the number of keys).
std::vector<Pubkey> signer_set(const Transaction& tx);

// A DAG vertex's id: SHA-256 over the round (8 bytes little-endian), the author, every parent id in
// order and the first signature of every transaction that has one (raw, no length).
Hash dag_vertex_id(uint64_t round, const Pubkey& author, std::span<const Hash> parents,
                   std::span<const Transaction> transactions);

}  // namespace vorn::core
