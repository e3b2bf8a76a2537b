/*
 * Turns the accounts into one flat byte string and back, and keeps such strings in files named
 * after their slot. write_snapshot encodes the list and hands the bytes to the atomic file write.
 * find_newest_snapshot chooses by the number in the file name and opens nothing, so the file it
 * returns may still fail in decode_snapshot. Encoder and decoder read the same fields in the same
 * order and must change together.
 */
#include "node/snapshot.h"

#include <fmt/format.h>

#include <unordered_map>

#include "core/decimal.h"
#include "core/fs.h"
#include "core/log.h"

namespace vorn::node {

namespace fs = std::filesystem;

core::Bytes encode_snapshot(const std::vector<AccountEntry>& accounts) {
    size_t size = 8;
    for (const auto& [key, acc] : accounts) size += 97 + acc.data.size();
    core::Writer w(size);
    w.count(accounts.size());
    for (const auto& [key, acc] : accounts) {
        w.raw(key);
        core::encode(w, acc);
    }
    return w.take();
}

Result<std::vector<AccountEntry>> decode_snapshot(core::ByteView data) {
    core::Reader r(data);
    uint64_t n = VORN_TRY(r.u64());
    std::vector<AccountEntry> out;
    // A count of a billion followed by 970 bytes reserves only 970 / 97 = 10 entries.
    out.reserve(std::min<uint64_t>(n, r.remaining() / 97));
    std::unordered_map<std::string, size_t> seen;
    for (uint64_t i = 0; i < n; ++i) {
        auto key = VORN_TRY(r.array<32>());
        auto acc = VORN_TRY(core::decode_account(r));
        std::string k(key.begin(), key.end());
        if (auto it = seen.find(k); it != seen.end()) {
            // The later value goes into the first one's place: keys A, B, A decode to A with its
            // second value, then B.
            out[it->second].second = std::move(acc);
        } else {
            seen.emplace(std::move(k), out.size());
            out.emplace_back(key, std::move(acc));
        }
    }
    return out;
}

std::optional<uint64_t> snapshot_slot_from_name(std::string_view name) {
    // The length check keeps the subtraction below from wrapping. "snap_3000.bin" has 13
    // characters, so 13 - 9 = 4 digits are parsed.
    if (!name.starts_with("snap_") || !name.ends_with(".bin") || name.size() < 9) return std::nullopt;
    auto v = core::parse_decimal<uint64_t>(name.substr(5, name.size() - 9));
    if (!v) return std::nullopt;
    return *v;
}

std::optional<SnapshotChoice> find_newest_snapshot(const std::string& data_dir) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(data_dir) / "snapshots", ec);
    if (ec) return std::nullopt;
    std::optional<SnapshotChoice> best;
    // An error in mid-listing ends the search with the best found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto slot = snapshot_slot_from_name(it->path().filename().string());
        // Slots compare as numbers: 10000 beats 9000, which text order would reverse.
        if (slot && (!best || *slot > best->slot)) best = SnapshotChoice{*slot, it->path()};
    }
    return best;
}

void write_snapshot(const std::string& data_dir, uint64_t slot, const std::vector<AccountEntry>& accounts) {
    std::string path = fmt::format("{}/snapshots/snap_{}.bin", data_dir, slot);
    auto bytes = encode_snapshot(accounts);
    if (!core::write_file_atomic(path, bytes)) return;
    log::info(log::target::node, "[Snapshot] Wrote state snapshot at slot {} to {}", slot, path);
}

}  // namespace vorn::node
