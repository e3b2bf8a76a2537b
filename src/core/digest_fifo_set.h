#pragma once
// `DigestFifoSet` holds at most `capacity` 32-byte digests; inserting into a full set first evicts
// the entry inserted longest ago, so memory never grows past the bound whatever is fed to it. An
// evicted digest counts as new again when it comes back. Hashing is keyed per process, so chosen
// digests cannot pile up in one bucket. It does not lock: owners keep it behind a short mutex.

#include <cstddef>
#include <deque>
#include <unordered_set>

#include "core/hash.h"
#include "core/ledger/types.h"

namespace vorn::core {

inline constexpr size_t kDigestFifoSetDefaultCapacity = 65'536;

class DigestFifoSet {
  public:
    explicit DigestFifoSet(size_t capacity = kDigestFifoSetDefaultCapacity)
        : capacity_(capacity ? capacity : 1) {}

    // True when `digest` was not held; it is then held as the newest entry.
    bool insert(const Hash& digest) {
        if (set_.contains(digest)) return false;
        if (order_.size() == capacity_) {
            set_.erase(order_.front());
            order_.pop_front();
        }
        set_.insert(digest);
        order_.push_back(digest);
        return true;
    }
    bool contains(const Hash& digest) const { return set_.contains(digest); }
    size_t size() const { return order_.size(); }
    size_t capacity() const { return capacity_; }

  private:
    size_t capacity_;
    std::unordered_set<Hash, ledger::PubkeyHash> set_;
    std::deque<Hash> order_;  // oldest first
};

}  // namespace vorn::core
