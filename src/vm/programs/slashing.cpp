// Slashing: evidence that a validator signed two different vertices of one round burns its whole
// stake and returns the account to the system program.
//
// Evidence (instruction data):
//   0..8     round (u64)
//   8..40    id_1      40..104  signature_1 over id_1
//   104..136 id_2      136..200 signature_2 over id_2
//   200..    for vertex 1, then vertex 2: its parent ids (u64 count, 32 bytes each) and the first
//            signature of each of its transactions that has one (u64 count, byte strings)
// Both ids are recomputed from (round, validator key, parents, signatures), so the evidence proves
// two different vertices of the same author and round, not merely two signed hashes.
#include <fmt/format.h>

#include "core/hash.h"
#include "core/signatures.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

constexpr size_t kEvidenceSize = 200;

struct VertexBody {
    std::vector<core::Hash> parents;
    std::vector<core::Bytes> first_signatures;
};

Result<VertexBody> read_vertex_body(core::Reader& r) {
    VertexBody b;
    b.parents = VORN_TRY(r.list<core::Hash>([](core::Reader& r) { return r.array<32>(); }, 32));
    b.first_signatures = VORN_TRY(r.list<core::Bytes>([](core::Reader& r) { return r.bytes(); }, 8));
    return b;
}

core::Hash vertex_id(uint64_t round, const core::Pubkey& author, const VertexBody& body) {
    core::Sha256 h;
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(round >> (8 * i));
    h.update(le).update(author);
    for (const auto& p : body.parents) h.update(p);
    for (const auto& s : body.first_signatures) h.update(s);
    return h.finish();
}

Status verify_signature(const core::Pubkey& key, core::ByteView signature, const core::Hash& msg) {
    return core::ed25519_verify(key, std::span<const uint8_t, 64>(signature.data(), 64), msg);
}

}  // namespace

Status slashing_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "Slashing";
    VORN_CHECK(require_account_count(ix, 1, "Slashing requires at least 1 account (validator key)"));
    const core::Pubkey validator_key = VORN_TRY(account_key(env, ix, 0, kName));
    auto validator = VORN_TRY(load_account(env.state, validator_key, "Validator to slash not found"));
    if (validator.owner != VALIDATOR_PROGRAM_ID) return fail("Target account is not a registered validator");
    InstructionData data(ix.data, "Invalid slashing instruction data size");
    VORN_CHECK(data.require(kEvidenceSize));
    const uint64_t round = VORN_TRY(data.u64());
    const core::Hash id1 = VORN_TRY(data.key());
    const core::ByteView signature1 = VORN_TRY(data.bytes(64));
    const core::Hash id2 = VORN_TRY(data.key());
    const core::ByteView signature2 = VORN_TRY(data.bytes(64));
    if (id1 == id2) return fail("Slashing failed: block hashes must be different");

    core::Reader rest(data.rest());
    auto body1 = read_vertex_body(rest);
    auto body2 = body1 ? read_vertex_body(rest) : Result<VertexBody>(std::unexpected(body1.error()));
    if (!body2) return fail("Invalid slashing evidence: " + body2.error().message);
    if (vertex_id(round, validator_key, *body1) != id1 || vertex_id(round, validator_key, *body2) != id2)
        return fail("Invalid slashing evidence: vertex ids do not match the evidence");

    if (auto k = core::ed25519_decode_key(validator_key); !k)
        return fail("Invalid validator public key: " + k.error().message);
    if (auto s = verify_signature(validator_key, signature1, id1); !s)
        return fail("Invalid signature 1: " + s.error().message);
    if (auto s = verify_signature(validator_key, signature2, id2); !s)
        return fail("Invalid signature 2: " + s.error().message);

    const uint64_t slashed = validator.lamports;
    validator.lamports = 0;
    validator.owner = SYSTEM_PROGRAM;
    env.state.put_account(validator_key, std::move(validator));
    if (slashed != 0) VORN_CHECK(add_to_burned_supply(env.state, slashed));
    log::info(log::target::programs,
              "[VVM] Validator {} slashed for double-signing! Slashed stake: {} lamports burned.",
              core::key_prefix(validator_key), slashed);
    return {};
}

}  // namespace vorn::vm::programs
