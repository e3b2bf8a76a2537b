#pragma once
// KeyMap<V>: a map from account keys to a small value (the cold index, the last-modified slots),
// held flat: one array of (key, value) entries with open addressing and linear probing, plus a bit
// of occupancy per entry. Ten million entries cost two allocations (in huge pages, large_array.h)
// instead of ten million nodes, a lookup touches one or two adjacent cache lines, and a copy is a
// block copy.
//
// An entry's home is the keyed PubkeyHash of its key scaled to the capacity (hash * capacity /
// 2^64), so entries sorted by their hash's high bits (sort_key) are in home order: a map filled in
// that order is written front to back (see apply_last_ops in index_file.cpp). The hash is keyed
// per process, so chosen keys cannot pile up in one run of entries.
//
// Promises:
// - The load stays at most 4/5; a map grows to about 7/15 load (by half again) when an insert
//   would pass it, and reserve(n) sizes it for n entries at about 7/10 load.
// - Inserting a key that is already present, or a new key without growing, moves no entry:
//   pointers and iterators to entries stay valid. Growing, reserve, shrink_to_fit, erase and clear
//   may move entries; layout_version() changes whenever they may have (a holder of pointers
//   compares it before using them).
// - Iteration visits every entry once, in no defined order.
// - V is trivially copyable (copies are block copies). Not thread-safe: const members may run
//   concurrently with each other, as with the standard containers.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/ledger/large_array.h"
#include "core/records.h"

namespace vorn::core::ledger {

// Hash of a 32-byte key, keyed with a per-process random seed so that chosen keys cannot force
// collisions in the store's maps.
struct PubkeyHash {
    size_t operator()(const Pubkey& key) const noexcept;
};

template <class V>
class KeyMap {
    static_assert(std::is_trivially_copyable_v<V>);

  public:
    // Named like the members of the standard maps' pairs, so that `it->second` and
    // `const auto& [key, value] : map` read as they do there.
    struct Entry {
        Pubkey first;
        V second;
    };
    using key_type = Pubkey;
    using mapped_type = V;
    using value_type = Entry;
    using size_type = size_t;

    template <bool Const>
    class Iter {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const Entry&, Entry&>;
        using pointer = std::conditional_t<Const, const Entry*, Entry*>;
        using Map = std::conditional_t<Const, const KeyMap, KeyMap>;

        Iter() = default;
        Iter(Map* map, size_t at) : map_(map), at_(at) {}
        operator Iter<true>() const { return Iter<true>(map_, at_); }
        reference operator*() const { return map_->slots_[at_]; }
        pointer operator->() const { return &map_->slots_[at_]; }
        Iter& operator++() {
            at_ = map_->next_used(at_ + 1);
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iter& o) const { return at_ == o.at_; }

      private:
        Map* map_ = nullptr;
        size_t at_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    KeyMap() = default;
    KeyMap(const KeyMap& o) { copy_from(o); }
    KeyMap(KeyMap&& o) noexcept { take(o); }
    KeyMap& operator=(const KeyMap& o) {
        if (this != &o) {
            release();
            copy_from(o);
        }
        return *this;
    }
    KeyMap& operator=(KeyMap&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~KeyMap() { release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return cap_; }
    uint64_t layout_version() const { return layout_; }

    iterator begin() { return iterator(this, next_used(0)); }
    iterator end() { return iterator(this, cap_); }
    const_iterator begin() const { return const_iterator(this, next_used(0)); }
    const_iterator end() const { return const_iterator(this, cap_); }

    iterator find(const Pubkey& key) { return iterator(this, index_of(key)); }
    const_iterator find(const Pubkey& key) const { return const_iterator(this, index_of(key)); }
    bool contains(const Pubkey& key) const { return index_of(key) != cap_; }
    // Starts loading the place of the key's entry, so that a lookup soon after finds it in cache
    // (several of these in a row overlap their memory reads).
    void prefetch(const Pubkey& key) const {
        if (cap_ == 0) return;
        const size_t i = home(PubkeyHash{}(key));
        __builtin_prefetch(&used_[i / 64]);
        __builtin_prefetch(&slots_[i]);
    }
    size_t count(const Pubkey& key) const { return contains(key) ? 1 : 0; }
    const V& at(const Pubkey& key) const {
        const size_t i = index_of(key);
        if (i == cap_) throw std::out_of_range("KeyMap::at");
        return slots_[i].second;
    }
    V& at(const Pubkey& key) { return const_cast<V&>(std::as_const(*this).at(key)); }

    std::pair<iterator, bool> insert_or_assign(const Pubkey& key, const V& value) {
        if (size_ + 1 > max_size_for(cap_)) rehash(capacity_for(size_ + size_ / 2 + 1));
        size_t i = home(PubkeyHash{}(key));
        for (; is_used(i); i = next(i)) {
            if (slots_[i].first == key) {
                slots_[i].second = value;
                return {iterator(this, i), false};
            }
        }
        std::memcpy(static_cast<void*>(&slots_[i]), &key, sizeof(Pubkey));
        slots_[i].second = value;
        set_used(i);
        ++size_;
        return {iterator(this, i), true};
    }

    // Removes the key (0 when absent); the entries after it in its run move back to close the gap.
    size_t erase(const Pubkey& key) {
        size_t gap = index_of(key);
        if (gap == cap_) return 0;
        ++layout_;
        for (size_t j = next(gap); is_used(j); j = next(j)) {
            const size_t h = home(PubkeyHash{}(slots_[j].first));
            // The entry at j may fill the gap unless its home lies cyclically in (gap, j].
            const bool stays = gap <= j ? (h > gap && h <= j) : (h > gap || h <= j);
            if (stays) continue;
            std::memcpy(static_cast<void*>(&slots_[gap]), &slots_[j], sizeof(Entry));
            gap = j;
        }
        clear_used(gap);
        --size_;
        return 1;
    }

    void clear() {
        if (cap_ > 0) std::memset(used_, 0, words(cap_) * sizeof(uint64_t));
        size_ = 0;
        ++layout_;
    }

    // Room for `n` entries without growing.
    void reserve(size_t n) {
        if (n > max_size_for(cap_)) rehash(capacity_for(n));
    }
    // Gives back room far beyond what the entries need (after a fill that was sized for more).
    void shrink_to_fit() {
        const size_t want = capacity_for(size_);
        if (cap_ > want + want / 4) rehash(want);
    }

    // What to sort keys by so that they come in the order of their homes in any map.
    static uint32_t sort_key(const Pubkey& key) { return static_cast<uint32_t>(PubkeyHash{}(key) >> 32); }

    friend bool operator==(const KeyMap& a, const KeyMap& b) {
        if (a.size_ != b.size_) return false;
        for (const Entry& e : a) {
            auto it = b.find(e.first);
            if (it == b.end() || !(it->second == e.second)) return false;
        }
        return true;
    }

  private:
    static size_t words(size_t cap) { return (cap + 63) / 64; }
    static size_t max_size_for(size_t cap) { return cap / 5 * 4 + cap % 5 * 4 / 5; }
    static size_t capacity_for(size_t n) { return n + n * 3 / 7 + 16; }

    size_t home(size_t hash) const {
        return static_cast<size_t>((static_cast<unsigned __int128>(hash) * cap_) >> 64);
    }
    size_t next(size_t i) const { return i + 1 == cap_ ? 0 : i + 1; }
    bool is_used(size_t i) const { return (used_[i / 64] >> (i % 64)) & 1; }
    void set_used(size_t i) { used_[i / 64] |= uint64_t{1} << (i % 64); }
    void clear_used(size_t i) { used_[i / 64] &= ~(uint64_t{1} << (i % 64)); }

    // The index of the key's entry, or cap_.
    size_t index_of(const Pubkey& key) const {
        if (size_ == 0) return cap_;
        for (size_t i = home(PubkeyHash{}(key)); is_used(i); i = next(i))
            if (slots_[i].first == key) return i;
        return cap_;
    }

    // The first used index at or after `i`, or cap_.
    size_t next_used(size_t i) const {
        if (i >= cap_) return cap_;
        size_t w = i / 64;
        uint64_t bits = used_[w] & (~uint64_t{0} << (i % 64));
        const size_t n = words(cap_);
        while (bits == 0) {
            if (++w == n) return cap_;
            bits = used_[w];
        }
        const size_t at = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        return at < cap_ ? at : cap_;
    }

    // Fresh, empty arrays of `cap` entries (entries uninitialised, so untouched pages cost nothing).
    void allocate(size_t cap) {
        entries_ = LargeArray<Entry>(cap);
        bits_ = LargeArray<uint64_t>(words(cap));
        std::memset(bits_.data(), 0, words(cap) * sizeof(uint64_t));
        slots_ = entries_.data();
        used_ = bits_.data();
        cap_ = cap;
    }

    void rehash(size_t cap) {
        if (cap < size_ + 1) cap = size_ + 1;
        LargeArray<Entry> old_entries = std::move(entries_);
        LargeArray<uint64_t> old_bits = std::move(bits_);
        const Entry* old_slots = slots_;
        const uint64_t* old_used = used_;
        const size_t old_cap = cap_;
        allocate(cap);
        for (size_t w = 0; w < words(old_cap); ++w) {
            for (uint64_t bits = old_used[w]; bits != 0; bits &= bits - 1) {
                const Entry& e = old_slots[w * 64 + static_cast<size_t>(std::countr_zero(bits))];
                size_t i = home(PubkeyHash{}(e.first));
                while (is_used(i)) i = next(i);
                std::memcpy(static_cast<void*>(&slots_[i]), &e, sizeof(Entry));
                set_used(i);
            }
        }
        ++layout_;
    }

    void copy_from(const KeyMap& o) {
        if (o.cap_ > 0) {
            allocate(o.cap_);
            std::memcpy(used_, o.used_, words(cap_) * sizeof(uint64_t));
            for (size_t i = o.next_used(0); i < cap_; i = o.next_used(i + 1))
                std::memcpy(static_cast<void*>(&slots_[i]), &o.slots_[i], sizeof(Entry));
        }
        size_ = o.size_;
        ++layout_;
    }

    void take(KeyMap& o) {
        entries_ = std::move(o.entries_);
        bits_ = std::move(o.bits_);
        slots_ = std::exchange(o.slots_, nullptr);
        used_ = std::exchange(o.used_, nullptr);
        cap_ = std::exchange(o.cap_, 0);
        size_ = std::exchange(o.size_, 0);
        layout_ = o.layout_ + 1;
        ++o.layout_;
    }

    void release() {
        entries_ = {};
        bits_ = {};
        slots_ = nullptr;
        used_ = nullptr;
        cap_ = 0;
        size_ = 0;
        ++layout_;
    }

    LargeArray<Entry> entries_;
    LargeArray<uint64_t> bits_;
    Entry* slots_ = nullptr;  // entries_.data(), bits_.data()
    uint64_t* used_ = nullptr;
    size_t cap_ = 0;
    size_t size_ = 0;
    uint64_t layout_ = 0;
};

}  // namespace vorn::core::ledger
