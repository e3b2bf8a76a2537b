#pragma once
// Bounded sets for memory that peers feed: what the node has already seen or sent onward.
//
// `DigestFifoSet` holds at most `capacity` 32-byte digests; inserting into a full set first evicts
// the entry inserted longest ago, so memory never grows past the bound whatever peers send. An
// evicted digest counts as new again when it comes back. Hashing is keyed per process, so chosen
// digests cannot pile up in one bucket.
//
// `SeenIdSet` remembers message ids (outside strings of any length) by their SHA-256 digests, so
// its memory does not depend on the ids' lengths.
//
// Neither locks: the node keeps each behind a short mutex.

#include <cstddef>
#include <deque>
#include <string_view>
#include <unordered_set>

#include "core/hash.h"
#include "core/ledger/types.h"
#include "core/records.h"

namespace vorn::node {

inline constexpr size_t kSeenSetCapacity = 65'536;

class DigestFifoSet {
  public:
    explicit DigestFifoSet(size_t capacity = kSeenSetCapacity) : capacity_(capacity ? capacity : 1) {}

    // True when `digest` was not held; it is then held as the newest entry.
    bool insert(const core::Hash& digest) {
        if (set_.contains(digest)) return false;
        if (order_.size() == capacity_) {
            set_.erase(order_.front());
            order_.pop_front();
        }
        set_.insert(digest);
        order_.push_back(digest);
        return true;
    }
    bool contains(const core::Hash& digest) const { return set_.contains(digest); }
    size_t size() const { return order_.size(); }
    size_t capacity() const { return capacity_; }

  private:
    size_t capacity_;
    std::unordered_set<core::Hash, core::ledger::PubkeyHash> set_;
    std::deque<core::Hash> order_;  // oldest first
};

class SeenIdSet {
  public:
    explicit SeenIdSet(size_t capacity = kSeenSetCapacity) : digests_(capacity) {}

    // True when `id` was not held.
    bool insert(std::string_view id) { return digests_.insert(digest(id)); }
    bool contains(std::string_view id) const { return digests_.contains(digest(id)); }
    size_t size() const { return digests_.size(); }
    size_t capacity() const { return digests_.capacity(); }

  private:
    static core::Hash digest(std::string_view id) {
        return core::sha256(core::ByteView(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
    }
    DigestFifoSet digests_;
};

}  // namespace vorn::node
