#pragma once
// `DigestFifoSet` holds at most `capacity` 32-byte digests; inserting into a full set first evicts
// the entry inserted longest ago, so memory never grows past the bound whatever is fed to it. With a
// maximum age, an entry also counts as absent once it is older than that, and every insertion first
// drops the entries that have expired: a set fed slowly then holds what the age covers instead of
// filling up to its capacity over hours. An evicted or expired digest counts as new again when it
// comes back. Hashing is keyed per process, so chosen digests cannot pile up in one bucket. It does
// not lock: owners keep it behind a short mutex.
//
// Memory: about 100 bytes per entry (hash node, bucket and queue entry), so capacity × 100 bytes at
// most (6.5 MB for the default capacity).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <unordered_map>

#include "core/hash.h"
#include "core/ledger/types.h"

namespace vorn::core {

inline constexpr size_t kDigestFifoSetDefaultCapacity = 65'536;

class DigestFifoSet {
  public:
    using Clock = std::chrono::steady_clock;
    // Where the set reads the time (steady_clock::now when empty); tests inject their own.
    using Now = std::function<Clock::time_point()>;
    static constexpr std::chrono::milliseconds kNoMaxAge{0};

    explicit DigestFifoSet(size_t capacity = kDigestFifoSetDefaultCapacity,
                           std::chrono::milliseconds max_age = kNoMaxAge, Now now = {})
        : capacity_(capacity ? capacity : 1), max_age_(max_age), now_(std::move(now)) {}

    // True when `digest` was not held (or had expired); it is then held as the newest entry.
    bool insert(const Hash& digest) {
        const Clock::time_point t = now();
        expire(t);
        if (map_.contains(digest)) return false;
        if (order_.size() == capacity_) {
            map_.erase(order_.front());
            order_.pop_front();
        }
        map_.emplace(digest, t);
        order_.push_back(digest);
        return true;
    }
    bool contains(const Hash& digest) const {
        auto it = map_.find(digest);
        return it != map_.end() && !expired(it->second, now());
    }
    // Entries held, expired ones not yet dropped included.
    size_t size() const { return order_.size(); }
    size_t capacity() const { return capacity_; }
    std::chrono::milliseconds max_age() const { return max_age_; }

  private:
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    bool expired(Clock::time_point inserted, Clock::time_point t) const {
        return max_age_ != kNoMaxAge && t - inserted > max_age_;
    }
    // Entries are queued in insertion order, so the expired ones are at the front.
    void expire(Clock::time_point t) {
        while (!order_.empty()) {
            auto it = map_.find(order_.front());
            if (!expired(it->second, t)) break;
            map_.erase(it);
            order_.pop_front();
        }
    }

    size_t capacity_;
    std::chrono::milliseconds max_age_;
    Now now_;
    std::unordered_map<Hash, Clock::time_point, ledger::PubkeyHash> map_;  // digest -> insertion time
    std::deque<Hash> order_;                                               // oldest first
};

}  // namespace vorn::core
