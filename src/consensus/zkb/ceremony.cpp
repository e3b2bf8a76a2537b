#include "consensus/zkb/ceremony.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "consensus/zkb/trusted_setup.h"
#include "consensus/zkb/zk_burn.h"
#include "core/codec.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/log.h"
#include "crypto/bls/pairing.h"

namespace vorn::consensus::zkb {

namespace g16 = crypto::groth16;
namespace bls = crypto::bls;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "vorn_consensus::zkb";
constexpr size_t kMaxTranscriptSize = size_t{64} << 20;
constexpr size_t kMaxJsonDepth = 64;
constexpr std::string_view kRecordName = "struct ContributionRecord";
constexpr std::array<std::string_view, 3> kFields = {"contributor", "pk_sha256_after", "timestamp_unix"};

Result<std::string> read_text(const std::filesystem::path& path) {
    const core::Bytes bytes = VORN_TRY(core::read_file(path, kMaxTranscriptSize));
    std::string text(bytes.begin(), bytes.end());
    if (!core::utf8_error(text).empty()) return fail("stream did not contain valid UTF-8");
    return text;
}

// What a value is, in the words of the reader's type errors.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            return fmt::format("string {}", v.dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Sets field `index` of the record from `v`.
Status read_field(ContributionRecord& rec, size_t index, const Json& v) {
    if (index < 2) {
        if (!v.is_string()) return invalid_type(v, "a string");
        (index == 0 ? rec.contributor : rec.pk_sha256_after) = v.get<std::string>();
        return {};
    }
    if (v.is_number_unsigned()) {
        rec.timestamp_unix = v.get<uint64_t>();
        return {};
    }
    if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u64", describe(v)));
    return invalid_type(v, "u64");
}

Result<ContributionRecord> read_record(const Json& v, const std::optional<std::string>& duplicate) {
    ContributionRecord rec;
    if (v.is_array()) {
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (i >= v.size())
                return fail(fmt::format("invalid length {}, expected {} with 3 elements", i, kRecordName));
            VORN_CHECK(read_field(rec, i, v[i]));
        }
        if (v.size() > kFields.size()) return fail("trailing characters");
        return rec;
    }
    if (!v.is_object()) return invalid_type(v, kRecordName);
    if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
    std::array<bool, 3> seen{};
    for (const auto& [key, value] : v.items()) {
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (key != kFields[i]) continue;
            VORN_CHECK(read_field(rec, i, value));
            seen[i] = true;
        }
    }
    for (size_t i = 0; i < kFields.size(); ++i)
        if (!seen[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
    return rec;
}

uint64_t unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// The keys after one contribution with scalar rho.
g16::ProvingKey contribute(const g16::ProvingKey& pk, const bls::Fr& rho, const bls::Fr& rho_inv) {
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
    // The document reader keeps the last of repeated keys; the parse callback notes the first
    // repeated field name of each record so that it can be refused.
    struct Frame {
        bool object;
        std::vector<std::string> keys;
    };
    std::vector<Frame> stack;
    std::vector<std::optional<std::string>> duplicates;  // per top-level element
    bool too_deep = false;
    auto on_event = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
        using E = nlohmann::json::parse_event_t;
        const bool new_element = stack.size() == 1 && !stack[0].object &&
                                 (event == E::object_start || event == E::array_start || event == E::value);
        if (new_element) duplicates.emplace_back();
        switch (event) {
            case E::object_start:
            case E::array_start:
                stack.push_back({event == E::object_start, {}});
                if (stack.size() > kMaxJsonDepth) {
                    too_deep = true;
                    throw std::runtime_error("recursion limit exceeded");
                }
                break;
            case E::object_end:
            case E::array_end:
                stack.pop_back();
                break;
            case E::key:
                if (stack.size() == 2 && stack[1].object && !duplicates.empty() && !duplicates.back()) {
                    const auto key = parsed.get<std::string>();
                    auto& keys = stack[1].keys;
                    const bool known = std::find(kFields.begin(), kFields.end(), key) != kFields.end();
                    if (known && std::find(keys.begin(), keys.end(), key) != keys.end())
                        duplicates.back() = key;
                    keys.push_back(key);
                }
                break;
            default:
                break;
        }
        return true;
    };
    Json doc;
    try {
        doc = Json::parse(text.begin(), text.end(), on_event);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    } catch (const std::runtime_error&) {
        if (too_deep) return fail("recursion limit exceeded");
        throw;
    }
    if (!doc.is_array()) return invalid_type(doc, "a sequence");
    std::vector<ContributionRecord> out;
    out.reserve(doc.size());
    for (size_t i = 0; i < doc.size(); ++i) {
        const std::optional<std::string> dup = i < duplicates.size() ? duplicates[i] : std::nullopt;
        out.push_back(VORN_TRY(read_record(doc[i], dup)));
    }
    return out;
}

std::string write_transcript(const std::vector<ContributionRecord>& records) {
    Json doc = Json::array();
    for (const auto& r : records) {
        Json obj = Json::object();
        obj["contributor"] = r.contributor;
        obj["pk_sha256_after"] = r.pk_sha256_after;
        obj["timestamp_unix"] = r.timestamp_unix;
        doc.push_back(std::move(obj));
    }
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status check_setup_consistency(const g16::ProvingKey& pk, const g16::VerifyingKey& vk) {
    if (!(vk == pk.vk))
        return fail(
            "Trusted setup file is inconsistent: the verifying key stored after the proving key differs from "
            "the "
            "proving key's own copy");
    const std::array<std::pair<bls::G1Affine, bls::G2Affine>, 2> pairs = {
        std::pair{pk.delta_g1, pk.vk.beta_g2},
        std::pair{(-pk.beta_g1.projective()).affine(), pk.vk.delta_g2},
    };
    const bool degenerate = pk.delta_g1.is_identity() || pk.vk.delta_g2.is_identity() ||
                            pk.beta_g1.is_identity() || pk.vk.beta_g2.is_identity();
    if (degenerate || !bls::pairing_product_is_one(pairs))
        return fail("Trusted setup file is inconsistent: delta in G1 does not match delta in G2");
    return {};
}

Result<ContributionRecord> mpc_contribute(const std::filesystem::path& setup_path,
                                          std::string_view contributor) {
    VORN_CHECK(init_global_keys(setup_path));
    auto [pk, vk] = VORN_TRY(read_trusted_setup(setup_path));
    VORN_CHECK(check_setup_consistency(pk, vk));

    const bls::Fr rho = draw_scalar();
    if (rho.is_zero()) return fail("sampled rho == 0, retry");
    const bls::Fr rho_inv = *rho.inverse();
    const g16::ProvingKey new_pk = contribute(pk, rho, rho_inv);
    VORN_CHECK(save_trusted_setup(setup_path, new_pk, new_pk.vk));

    ContributionRecord record{std::string(contributor), pk_sha256_hex(new_pk), unix_now()};
    const auto tpath = transcript_path(setup_path);
    std::vector<ContributionRecord> records;
    if (core::file_exists(tpath)) {
        const std::string text = VORN_TRY(read_text(tpath));
        if (auto parsed = read_transcript(text)) records = std::move(*parsed);
    }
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
    const std::string text = VORN_TRY(read_text(tpath));
    const auto records = VORN_TRY(read_transcript(text));
    if (records.empty()) return fail("Transcript is empty — setup has not been contributed to yet");

    const auto [pk, vk] = VORN_TRY(read_trusted_setup(setup_path));
    const std::string h = pk_sha256_hex(pk);
    if (h != records.back().pk_sha256_after)
        return fail(
            fmt::format("Transcript mismatch: last recorded pk_sha256={} but current file hash={}. The setup "
                        "file may have "
                        "been tampered with.",
                        records.back().pk_sha256_after, h));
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
    if (required == 0) {
        log::warn(
            log::target::node,
            "[MPC] min_contributions=0 — ceremony enforcement disabled. NEVER use this setting on a public "
            "network.");
        return {};
    }
    auto count = verify_transcript(setup_path);
    if (!count) return std::unexpected(ceremony_check_error(count.error(), required));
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
