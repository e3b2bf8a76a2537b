/*
 * Proves and checks knowledge of a secret behind a chain of cubings, and holds the keys for it. A
 * proof starts from zk_burn_secret and zk_burn_challenge, whose values fill the circuit; the
 * verifier sees just the slot and the challenge. The arithmetic exists twice, as plain field code
 * and as constraints, and the two must stay in step. Keys reach the global cell through
 * init_global_keys, which has to run before verify_zk_burn_proof can use them.
 */
#include "consensus/zkb/zk_burn.h"

#include <cstring>

#include "consensus/zkb/trusted_setup.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/log.h"
#include "crypto/groth16/groth16.h"

namespace vorn::consensus::zkb {

namespace g16 = crypto::groth16;
using g16::ConstraintSystem;
using g16::LinearCombination;
using g16::Variable;

namespace {

constexpr std::string_view kLogTarget = "vorn_consensus::zkb";
// Shared by the circuit and zk_burn_challenge. The constraint count follows from it (2 + 2·4 + 1 =
// 11), so a new value changes the circuit and existing setup files no longer fit.
constexpr uint64_t kIterations = 4;

std::unexpected<Error> assignment_missing() {
    return fail(std::string(g16::kAssignmentMissing));
}

Fr cube(const Fr& x) {
    return x * x * x;
}

// "Exists" is whether the file's metadata can be read.
}  // namespace

// ---- Circuit -------------------------------------------------------------------------------

Result<Fr> zk_burn_square_witness(const std::optional<Fr>& secret, const std::optional<Fr>& slot) {
    if (!secret || !slot) return assignment_missing();
    return (*secret + *slot).square();
}

Result<Fr> zk_burn_cube_witness(const std::optional<Fr>& secret, const std::optional<Fr>& slot) {
    if (!secret || !slot) return assignment_missing();
    return cube(*secret + *slot);
}

Status zk_burn_circuit_generate_constraints(ZkBurnCircuit circuit, ConstraintSystem& cs) {
    const bool proving = cs.mode() == ConstraintSystem::Mode::Prove;
    const Variable one = ConstraintSystem::one();
    const Variable w0 = VORN_TRY(cs.alloc_witness(circuit.secret));
    // The slot is allocated before the challenge, and check() lists its inputs in that same order;
    // swapping one side alone makes valid proofs fail.
    const Variable x1 = VORN_TRY(cs.alloc_input(circuit.slot));
    const Variable x2 = VORN_TRY(cs.alloc_input(circuit.challenge));
    // A sum needs no variable or constraint of its own; it is carried as a linear combination into
    // the products below.
    const LinearCombination s = LinearCombination(w0) + LinearCombination(x1);

    // A witness value is computed only when proving; the setup asks for none.
    std::optional<Fr> square, value;
    if (proving) {
        square = VORN_TRY(zk_burn_square_witness(circuit.secret, circuit.slot));
        value = VORN_TRY(zk_burn_cube_witness(circuit.secret, circuit.slot));
    }
    const Variable w1 = VORN_TRY(cs.alloc_witness(square));
    // A constraint holds one product, so a cube takes two: s·s = w1, then w1·s = p. With secret 1
    // and slot 1, s is 2, w1 is 4 and p is 8.
    cs.enforce(s, s, w1);
    Variable p = VORN_TRY(cs.alloc_witness(value));
    cs.enforce(w1, s, p);

    for (uint64_t k = 1; k <= kIterations; ++k) {
        const Fr kf = Fr::from_u64(k);
        // The constant k enters as a multiple of the One variable. Continuing the example, k = 1
        // gives t = 9, q = 81 and u = 729, and u becomes the p of the next round.
        const LinearCombination t = LinearCombination(p) + LinearCombination(one) * kf;
        std::optional<Fr> q_value, u_value;
        // During setup value is empty and stays so through the loop, so the variables are created
        // without assignments but in the same order as when proving.
        if (value) {
            const Fr tv = *value + kf;
            q_value = tv.square();
            u_value = *q_value * tv;
        }
        const Variable q = VORN_TRY(cs.alloc_witness(q_value));
        cs.enforce(t, t, q);
        const Variable u = VORN_TRY(cs.alloc_witness(u_value));
        cs.enforce(q, t, u);
        p = u;
        value = u_value;
    }
    // Binds the end of the chain to the public challenge; without it the challenge would be
    // unrelated to the secret.
    cs.enforce(p, one, x2);
    return {};
}

uint64_t zk_burn_secret(uint64_t slot, const core::Pubkey& validator_pubkey,
                        const std::array<uint8_t, 32>& validator_seed) {
    std::array<uint8_t, 8> slot_le{};
    // Shifting fixes the byte order whatever the host uses: slot 258 becomes 02 01 followed by six
    // zero bytes. The digest is read back the same way below.
    for (size_t i = 0; i < 8; ++i) slot_le[i] = static_cast<uint8_t>(slot >> (8 * i));
    core::Sha256 h;
    h.update(slot_le).update(validator_pubkey).update(validator_seed);
    const core::Hash32 d = h.finish();
    uint64_t secret = 0;
    for (size_t i = 0; i < 8; ++i) secret |= uint64_t{d[i]} << (8 * i);
    return secret;
}

Fr zk_burn_challenge(uint64_t secret, uint64_t slot) {
    // The addition happens in the field, so it does not wrap at 2^64 as a sum of two uint64_t
    // could. This matches the linear combination in the circuit.
    Fr c = cube(Fr::from_u64(secret) + Fr::from_u64(slot));
    for (uint64_t k = 1; k <= kIterations; ++k) c = cube(c + Fr::from_u64(k));
    return c;
}

Fr draw_scalar() {
    std::array<uint8_t, 32> buf{};
    for (;;) {
        core::random_bytes(buf);
        // Byte 31 is the most significant one. Values that decode refuses are redrawn and not
        // reduced, because reduction would favour some scalars. Zero is a possible result, so
        // callers that need an inverse must test for it.
        buf[31] &= 0x7f;
        auto v = Fr::decode(buf);
        if (v) {
            std::memset(buf.data(), 0, buf.size());
            return *v;
        }
    }
}

Result<ZkBurnProof> create_zk_burn_proof(uint64_t slot, const core::Pubkey& validator_pubkey,
                                         const std::array<uint8_t, 32>& validator_seed,
                                         const g16::ProvingKey& proving_key) {
    const uint64_t secret = zk_burn_secret(slot, validator_pubkey, validator_seed);
    const Fr challenge = zk_burn_challenge(secret, slot);
    ConstraintSystem cs(ConstraintSystem::Mode::Prove);
    VORN_CHECK(zk_burn_circuit_generate_constraints(
        ZkBurnCircuit{Fr::from_u64(secret), Fr::from_u64(slot), challenge}, cs));
    // Fresh blinding makes two proofs for the same slot and key differ, although secret and
    // challenge are the same each time.
    const Fr r = draw_scalar();
    const Fr s = draw_scalar();
    const g16::Proof proof = VORN_TRY(g16::prove(proving_key, cs, r, s));

    ZkBurnProof out{};
    const auto c = challenge.to_bytes();
    const auto p = g16::encode_proof(proof);
    std::memcpy(out.data(), c.data(), c.size());
    std::memcpy(out.data() + c.size(), p.data(), p.size());
    return out;
}

ZkKeys generate_zk_burn_setup() {
    ConstraintSystem cs(ConstraintSystem::Mode::Setup);
    if (!zk_burn_circuit_generate_constraints(ZkBurnCircuit{}, cs))
        VORN_FATAL("Failed to generate Groth16 setup keys");
    // Randomness that the library calls degenerate (τ inside the domain, a zero γ or δ) is drawn
    // again; each draw hits it with probability below 2^-240.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The five scalars below are overwritten with draws from draw_scalar; any other field
        // keeps what random() put there.
        g16::SetupRandomness rnd = g16::SetupRandomness::random();
        rnd.tau = draw_scalar();
        rnd.alpha = draw_scalar();
        rnd.beta = draw_scalar();
        rnd.gamma = draw_scalar();
        rnd.delta = draw_scalar();
        auto pk = g16::setup(cs, rnd);
        if (pk) {
            // The proving key is moved first, so the verifying key is copied afterwards from its
            // new home; reading pk->vk after the move would be wrong.
            ZkKeys keys{std::move(*pk), {}};
            keys.verifying_key = keys.proving_key.vk;
            return keys;
        }
    }
    VORN_FATAL("Failed to generate Groth16 setup keys");
}

// ---- Verification --------------------------------------------------------------------------

namespace {

constexpr size_t kChallengeSize = 32;

std::optional<Fr> read_challenge(core::ByteView bytes) {
    if (bytes.size() < kChallengeSize) return std::nullopt;
    auto c = Fr::decode(bytes.first(kChallengeSize));
    if (!c) return std::nullopt;
    return *c;
}

// Expects at least kChallengeSize bytes, which both callers ensure by running read_challenge
// first; subspan would be undefined on less.
bool check(const g16::PreparedVerifyingKey& pvk, const Fr& challenge, core::ByteView bytes, uint64_t slot) {
    auto proof = g16::decode_proof(bytes.subspan(kChallengeSize));
    if (!proof) return false;
    // Three points stand for One, slot and challenge.
    if (pvk.gamma_abc_g1.size() != 3) return false;
    const std::array<Fr, 2> inputs{Fr::from_u64(slot), challenge};
    auto ok = g16::verify(pvk, *proof, inputs);
    // A verification that returns an error and one that returns false both count as an invalid
    // proof.
    return ok && *ok;
}

}  // namespace

bool verify_zk_burn_proof_with(const g16::VerifyingKey& vk, core::ByteView proof, uint64_t slot) {
    const auto challenge = read_challenge(proof);
    if (!challenge) return false;
    // Tested before the key is prepared, so that work is not spent on a key of the wrong shape.
    if (vk.gamma_abc_g1.size() != 3) return false;
    return check(g16::prepare_verifying_key(vk), *challenge, proof, slot);
}

bool verify_zk_burn_proof(core::ByteView proof, uint64_t slot) {
    // Done ahead of the key lookup, so a short or non-canonical challenge yields false even while
    // the cell is empty.
    const auto challenge = read_challenge(proof);
    if (!challenge) return false;
    zk_global_keys();  // stops the process when the keys are not initialised
    return check(zk_global_key_cell().get()->prepared, *challenge, proof, slot);
}

// ---- Process-global keys -------------------------------------------------------------------

ZkKeyCell::~ZkKeyCell() {
    delete entry_.load(std::memory_order_acquire);
}

void ZkKeyCell::install(ZkKeys keys) {
    auto* entry = new Entry{std::move(keys), {}};
    // The entry is completed before the exchange publishes it; the release there pairs with the
    // acquire in get(), so a reader that sees the pointer sees both members filled. If several
    // threads install at once, one exchange succeeds and the others delete their own entry.
    entry->prepared = g16::prepare_verifying_key(entry->keys.verifying_key);
    const Entry* expected = nullptr;
    if (!entry_.compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) delete entry;
}

Status init_keys(ZkKeyCell& cell, const std::filesystem::path& setup_path) {
    if (const auto* held = cell.get()) {
        // With a filled cell an existing file is not read, so keys that changed on disk take
        // effect only in a new process.
        if (core::file_exists(setup_path)) return {};
        return save_trusted_setup(setup_path, held->keys.proving_key, held->keys.verifying_key);
    }
    if (core::file_exists(setup_path)) {
        log::info(kLogTarget, "[ZK Setup] Loading trusted setup from {}", setup_path.string());
        auto [pk, vk] = VORN_TRY(read_trusted_setup(setup_path));
        cell.install(ZkKeys{std::move(pk), std::move(vk)});
        return {};
    }
    log::warn(
        kLogTarget,
        "[ZK Setup] Trusted setup file not found at '{}'. Generating a new one — distribute this file to all "
        "other nodes before they start.",
        setup_path.string());
    ZkKeys keys = generate_zk_burn_setup();
    // Saved before installing: if the write fails the cell stays empty, and the process does not
    // go on with keys that no other node could load.
    VORN_CHECK(save_trusted_setup(setup_path, keys.proving_key, keys.verifying_key));
    log::info(kLogTarget, "[ZK Setup] Saved trusted setup to {}", setup_path.string());
    cell.install(std::move(keys));
    return {};
}

namespace {
ZkKeyCell& global_cell() {
    static ZkKeyCell* cell = new ZkKeyCell();  // never destroyed: readers may run until exit
    return *cell;
}
}  // namespace

const ZkKeyCell& zk_global_key_cell() {
    return global_cell();
}

// The reference stays valid until exit, since the entry is never replaced and the global cell is
// never destroyed.
const ZkKeys& zk_global_keys() {
    const auto* entry = zk_global_key_cell().get();
    if (!entry)
        VORN_FATAL(
            "ZK trusted setup not initialised. Call zkb::init_global_keys(&data_dir/zk_trusted_setup.bin) at "
            "node "
            "startup before calling any ZK proof or verification function.");
    return entry->keys;
}

Status init_global_keys(const std::filesystem::path& setup_path) {
    return init_keys(global_cell(), setup_path);
}

}  // namespace vorn::consensus::zkb
