/*
 * Re-randomises the delta of a Groth16 key file step by step and keeps a JSON log beside it.
 * mpc_contribute reads the log, loads and checks the keys, scales them, saves them and then
 * appends a record with the hash of the new proving key. verify_transcript reads the same two
 * files without writing and compares the last hash with the keys on disk; ceremony_gate turns its
 * count into a decision at node start. Both sides must go through transcript_path and
 * pk_sha256_hex, or they would disagree about the same setup.
 */
#include "consensus/zkb/ceremony.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "consensus/zkb/trusted_setup.h"
#include "consensus/zkb/zk_burn.h"
#include "core/codec.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "crypto/bls/pairing.h"

namespace vorn::consensus::zkb {

namespace g16 = crypto::groth16;
namespace bls = crypto::bls;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "vorn_consensus::zkb";
// 64 MiB, that is 67,108,864 bytes.
constexpr size_t kMaxTranscriptSize = size_t{64} << 20;
constexpr std::string_view kRecordName = "ContributionRecord";

// One record, in object form (unknown keys skipped, each field once) or as the array of its three
// values.
core::JsonStatus read_record(core::JsonReader& r, ContributionRecord& rec) {
    // The order of these entries is also the order of the values in the array form, so moving one
    // changes how such a record is read. The handlers write straight into rec, which may be partly
    // filled when an error comes back.
    std::array<core::JsonField, 3> fields{{
        {"contributor", false, false,
         [&](core::JsonReader& j) -> core::JsonStatus {
             rec.contributor = VORN_TRY(j.string());
             return {};
         }},
        {"pk_sha256_after", false, false,
         [&](core::JsonReader& j) -> core::JsonStatus {
             rec.pk_sha256_after = VORN_TRY(j.string());
             return {};
         }},
        {"timestamp_unix", false, false,
         [&](core::JsonReader& j) -> core::JsonStatus {
             rec.timestamp_unix = VORN_TRY(j.u64());
             return {};
         }},
    }};
    return r.record(kRecordName, fields);
}

// The records of the transcript file at `path`. A file that is not UTF-8 text or does not parse is
// refused with a text that names it; nothing is built on a transcript that cannot be read whole.
Result<std::vector<ContributionRecord>> load_transcript(const std::filesystem::path& path) {
    const core::Bytes bytes = VORN_TRY(core::read_file(path, kMaxTranscriptSize));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The bytes are checked before the parser sees them, and both kinds of failure pass through
    // the wrapper below, so the path is named either way.
    auto records = core::utf8_error(text).empty()
                       ? read_transcript(text)
                       : Result<std::vector<ContributionRecord>>(fail("stream did not contain valid UTF-8"));
    if (!records)
        return fail(fmt::format("Invalid transcript at {}: {}", path.string(), records.error().message));
    return records;
}

uint64_t unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock one second before the epoch gives -1, which a bare cast would turn into
    // 18446744073709551615.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// The keys after one contribution with scalar rho.
g16::ProvingKey contribute(const g16::ProvingKey& pk, const bls::Fr& rho, const bls::Fr& rho_inv) {
    // Starting from a full copy leaves everything but delta, h and l as it was. The h and l points
    // carry a factor 1/delta, so they must shrink as delta grows: with rho = 2, delta becomes
    // 2·delta, a point P/delta becomes P/(2·delta), and pairing the two still yields P.
    g16::ProvingKey out = pk;
    out.delta_g1 = (pk.delta_g1.projective() * rho).affine();
    out.vk.delta_g2 = (pk.vk.delta_g2.projective() * rho).affine();
    auto scale = [&](std::vector<bls::G1Affine>& points) {
        std::vector<bls::G1> scaled;
        scaled.reserve(points.size());
        for (const auto& p : points) scaled.push_back(p.projective() * rho_inv);
        points = bls::to_affine(scaled);
    };
    scale(out.h_query);
    scale(out.l_query);
    return out;
}

}  // namespace

std::filesystem::path transcript_path(const std::filesystem::path& setup_path) {
    constexpr std::string_view kExtension = "bin.transcript.json";
    const std::string name = setup_path.filename().string();
    const size_t dot = name.rfind('.');
    std::string new_name;
    // Only the last dot counts, and it is kept because kExtension has none in front. A name with
    // no dot, or just a leading one, has no extension to replace: .setup becomes
    // .setup.bin.transcript.json. The name ".." needs its own test since its last dot is at index
    // 1.
    if (name == ".." || dot == std::string::npos || dot == 0)
        new_name = name + "." + std::string(kExtension);
    else
        new_name = name.substr(0, dot + 1) + std::string(kExtension);
    return setup_path.parent_path() / new_name;
}

std::string pk_sha256_hex(const g16::ProvingKey& pk) {
    return core::to_hex(core::sha256(encode_proving_key(pk)));
}

Result<std::vector<ContributionRecord>> read_transcript(std::string_view text) {
    core::JsonReader r(text);
    r.without_paths();
    std::vector<ContributionRecord> out;
    // Elements are parsed into a record already placed in out. After an error out is dropped, so a
    // half-read record does not reach the caller, and finish is skipped so that the first error is
    // the one reported.
    auto st = r.list([&](core::JsonReader& e, size_t) { return read_record(e, out.emplace_back()); });
    if (st) st = r.finish();
    if (!st) return fail(st.error().text);
    return out;
}

std::string write_transcript(const std::vector<ContributionRecord>& records) {
    Json doc = Json::array();
    for (const auto& r : records) {
        // The ordered JSON type writes keys in insertion order, so these three assignments fix the
        // field order in the file.
        Json obj = Json::object();
        obj["contributor"] = r.contributor;
        obj["pk_sha256_after"] = r.pk_sha256_after;
        obj["timestamp_unix"] = r.timestamp_unix;
        doc.push_back(std::move(obj));
    }
    // Non-ASCII names stay as UTF-8 instead of being escaped. With replace, invalid bytes in a
    // name become U+FFFD rather than raising an exception, which also keeps the output readable
    // for load_transcript.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status check_setup_consistency(const g16::ProvingKey& pk, const g16::VerifyingKey& vk) {
    if (!(vk == pk.vk))
        return fail(
            "Trusted setup file is inconsistent: the verifying key stored after the proving key differs from "
            "the "
            "proving key's own copy");
    // Negating beta in G1 turns the equality of two pairings into a product that must be one: the
    // exponents are delta·beta and -beta·delta, which cancel only if both deltas hold the same
    // scalar.
    const std::array<std::pair<bls::G1Affine, bls::G2Affine>, 2> pairs = {
        std::pair{pk.delta_g1, pk.vk.beta_g2},
        std::pair{(-pk.beta_g1.projective()).affine(), pk.vk.delta_g2},
    };
    // The identity pairs to one with everything, so two identity deltas would satisfy the product
    // (1·1 = 1) without proving anything. Such keys are therefore refused before the pairing is
    // computed.
    const bool degenerate = pk.delta_g1.is_identity() || pk.vk.delta_g2.is_identity() ||
                            pk.beta_g1.is_identity() || pk.vk.beta_g2.is_identity();
    if (degenerate || !bls::pairing_product_is_one(pairs))
        return fail("Trusted setup file is inconsistent: delta in G1 does not match delta in G2");
    return {};
}

Result<ContributionRecord> mpc_contribute(const std::filesystem::path& setup_path,
                                          std::string_view contributor) {
    // The transcript is read before anything is written: a contribution never drops the records of
    // a transcript it cannot read, and a refused one leaves both files as they were.
    const auto tpath = transcript_path(setup_path);
    std::vector<ContributionRecord> records;
    if (core::file_exists(tpath)) records = VORN_TRY(load_transcript(tpath));

    // Guarantees that a setup file exists. The keys are then read from disk and not taken from the
    // global cell, which is write-once and would still hold the older pair on a second
    // contribution in the same process.
    VORN_CHECK(init_global_keys(setup_path));
    auto [pk, vk] = VORN_TRY(read_trusted_setup(setup_path));
    VORN_CHECK(check_setup_consistency(pk, vk));

    const bls::Fr rho = draw_scalar();
    // Zero has no inverse, so this test must precede the dereference below; it would also wipe out
    // delta.
    if (rho.is_zero()) return fail("sampled rho == 0, retry");
    const bls::Fr rho_inv = *rho.inverse();
    const g16::ProvingKey new_pk = contribute(pk, rho, rho_inv);
    // The stand-alone verifying key is taken from new_pk, whose delta in G2 has just changed.
    // Saving the vk read above would make the two copies differ, and the next consistency check
    // would refuse the file.
    VORN_CHECK(save_trusted_setup(setup_path, new_pk, new_pk.vk));

    ContributionRecord record{std::string(contributor), pk_sha256_hex(new_pk), unix_now()};
    records.push_back(record);
    const std::string out = write_transcript(records);
    VORN_CHECK(core::write_file_atomic(
        tpath, core::ByteView(reinterpret_cast<const uint8_t*>(out.data()), out.size())));
    log::info(kLogTarget, "[MPC] Contribution #{} by '{}' applied. pk_sha256={}", records.size(),
              log::escape(record.contributor), record.pk_sha256_after.substr(0, 16));
    return record;
}

Result<uint64_t> verify_transcript(const std::filesystem::path& setup_path) {
    const auto tpath = transcript_path(setup_path);
    if (!core::file_exists(tpath)) return fail(fmt::format("No transcript found at {}", tpath.string()));
    const auto records = VORN_TRY(load_transcript(tpath));
    // An empty array parses without error, so it has to be caught here, before records.back() is
    // used.
    if (records.empty()) return fail("Transcript is empty — setup has not been contributed to yet");

    const auto [pk, vk] = VORN_TRY(read_trusted_setup(setup_path));
    // The decoded key is encoded again through the same helper that mpc_contribute used, so equal
    // keys give equal digests. The comparison is on text and thus case-sensitive.
    const std::string h = pk_sha256_hex(pk);
    if (h != records.back().pk_sha256_after)
        return fail(
            fmt::format("Transcript mismatch: last recorded pk_sha256={} but current file hash={}. The setup "
                        "file may have "
                        "been tampered with.",
                        records.back().pk_sha256_after, h));
    // The hash covers the proving key alone; this step ties the stand-alone verifying key to it.
    VORN_CHECK(check_setup_consistency(pk, vk));
    log::info(kLogTarget, "[MPC] Transcript verified: {} contribution(s), latest by '{}'", records.size(),
              log::escape(records.back().contributor));
    return records.size();
}

Error ceremony_check_error(const Error& error, uint64_t required) {
    return Error(
        fmt::format("ZK trusted-setup ceremony check failed: {}. Run 'vorn-node mpc-contribute' with at "
                    "least {} independent "
                    "parties before starting a public node.",
                    error.message, required));
}

Status ceremony_gate(const std::filesystem::path& setup_path, uint64_t required) {
    // Returns before either file is touched, so a node with enforcement off starts without a
    // transcript.
    if (required == 0) {
        log::warn(
            log::target::node,
            "[MPC] min_contributions=0 — ceremony enforcement disabled. NEVER use this setting on a public "
            "network.");
        return {};
    }
    auto count = verify_transcript(setup_path);
    if (!count) return std::unexpected(ceremony_check_error(count.error(), required));
    // Inside this branch required - *count cannot wrap: with 1 record and 3 required, the message
    // asks for 2 more.
    if (*count < required)
        return fail(
            fmt::format("FATAL: ZK trusted-setup has only {} contribution(s) but {} are required. Run "
                        "'vorn-node mpc-contribute "
                        "--contributor <name>' with {} more independent parties, then restart. The "
                        "transcript is at '{}'.",
                        *count, required, required - *count, transcript_path(setup_path).string()));
    log::info(log::target::node, "[MPC] Ceremony verified: {}/{} required contribution(s) present.", *count,
              required);
    return {};
}

}  // namespace vorn::consensus::zkb
