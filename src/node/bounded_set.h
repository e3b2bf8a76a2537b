#pragma once
// Bounded sets for memory that peers feed: what the node has already seen or sent onward.
//
// `DigestFifoSet` (core) holds at most a fixed number of digests, the oldest going first.
//
// `SeenIdSet` remembers message ids (outside strings of any length) by their SHA-256 digests, so
// its memory does not depend on the ids' lengths: at most kSeenSetCapacity of them, some 6.5 MB.
//
// Neither locks: the node keeps each behind a short mutex.

#include <cstddef>
#include <string_view>

#include "core/digest_fifo_set.h"
#include "core/hash.h"
#include "core/records.h"

namespace vorn::node {

inline constexpr size_t kSeenSetCapacity = core::kDigestFifoSetDefaultCapacity;

using core::DigestFifoSet;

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
