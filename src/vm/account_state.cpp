/*
 * Implements the keyed account hash and the overlay's reads, writes and journals.
 */
#include "vm/account_state.h"

#include <sodium.h>

#include <cstring>

#include "core/hash.h"

namespace vorn::vm {
namespace {

// SipHash with a per-process random key: transaction senders choose account keys, so the maps
// keyed by them must not be open to chosen collisions.
struct HashKey {
    unsigned char key[crypto_shorthash_KEYBYTES];
    HashKey() { core::random_bytes(std::span<uint8_t>(key, sizeof key)); }
};

}  // namespace

size_t KeyHash::operator()(const core::Pubkey& k) const noexcept {
    // Created on first use and then kept, since a changed key would make existing map entries
    // unfindable. Map iteration order can therefore differ between processes.
    static const HashKey hk;
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, k.data(), k.size(), hk.key);
    uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return static_cast<size_t>(h);
}

std::optional<core::Account> WorkingState::get_account(const core::Pubkey& key) const {
    // The overlay's own writes are returned without being recorded as reads.
    if (auto it = writes_.find(key); it != writes_.end()) return it->second;
    if (track_reads_) {
        if (auto it = reads_.find(key); it != reads_.end()) return it->second;
        auto v = source_->get_account(key);
        // Absence is remembered too, so a later read repeats the first answer.
        reads_.emplace(key, v);
        return v;
    }
    return source_->get_account(key);
}

void WorkingState::put_account(const core::Pubkey& key, core::Account account) {
    if (!journals_.empty()) {
        std::optional<std::optional<core::Account>> before;
        for (auto& j : journals_) {
            if (j.before.contains(key)) continue;
            // Fetched at most once, and before the map below changes. If the outer journal saw 5
            // become 7 before an inner one opened, writing 9 records 7 in the inner and leaves 5
            // in the outer.
            if (!before) before = get_account(key);
            j.before.emplace(key, *before);
        }
        journals_.back().direct.insert(key);
    }
    writes_.insert_or_assign(key, std::move(account));
}

WorkingState::Journal WorkingState::close_journal() {
    if (journals_.empty()) VORN_FATAL("WorkingState: no write journal is open");
    Journal j = std::move(journals_.back());
    // Nothing is merged outwards: `put_account` already gave the outer journals their pre-images.
    journals_.pop_back();
    return j;
}

}  // namespace vorn::vm
