#pragma once
// The account view that execution reads and writes.
//
// `WorkingState` is an overlay over a read-only `AccountSource` (the ledger store, or another
// overlay): reads see the overlay's own writes first, then the source; writes stay in the overlay
// until its owner applies them. A restore point is a copy of the (small) write map, so a
// transaction's instructions can be undone without copying the store. With read tracking on, the
// overlay remembers the value of every key it read from its source, so a speculative execution can
// later be validated against a newer source. Not thread-safe: one owner at a time; several
// overlays may read one source concurrently when the source allows concurrent reads.
//
// Write journals record what one instruction changed, for the lamport guard. While journals are
// open, the first write of a key under each open journal records there the key's value just before
// that write (its pre-image, read through `get_account` and so tracked like any read); the
// innermost journal also notes the key as written at its own level. Journals nest (an instruction
// inside an instruction) and close innermost first; restore points leave them alone.

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/records.h"

namespace vorn::vm {

struct KeyHash {
    size_t operator()(const core::Pubkey& k) const noexcept;
};

class AccountSource {
  public:
    virtual ~AccountSource() = default;
    virtual std::optional<core::Account> get_account(const core::Pubkey& key) const = 0;
};

// Adapts any getter (for example a ledger store's `vorndb_get_account`).
class FunctionSource final : public AccountSource {
  public:
    using Getter = std::function<std::optional<core::Account>(const core::Pubkey&)>;
    explicit FunctionSource(Getter g) : get_(std::move(g)) {}
    std::optional<core::Account> get_account(const core::Pubkey& key) const override { return get_(key); }

  private:
    Getter get_;
};

class WorkingState final : public AccountSource {
  public:
    using WriteMap = std::unordered_map<core::Pubkey, core::Account, KeyHash>;
    using ReadMap = std::unordered_map<core::Pubkey, std::optional<core::Account>, KeyHash>;

    struct Journal {
        // Every key written while the journal was open, with its value when the journal opened.
        ReadMap before;
        // The keys written while this journal was the innermost one.
        std::unordered_set<core::Pubkey, KeyHash> direct;
    };

    // An overlay over `source`. To stack an overlay on another one, pass it as an AccountSource
    // (`as_source(ws)`); copying a working state is not allowed, so that never happens by accident.
    explicit WorkingState(const AccountSource& source, bool track_reads = false)
        : source_(&source), track_reads_(track_reads) {}
    WorkingState(const WorkingState&) = delete;
    WorkingState& operator=(const WorkingState&) = delete;
    WorkingState(WorkingState&&) = default;
    WorkingState& operator=(WorkingState&&) = default;

    std::optional<core::Account> get_account(const core::Pubkey& key) const override;
    void put_account(const core::Pubkey& key, core::Account account);

    // Restore points: the write map as it is now.
    WriteMap checkpoint() const { return writes_; }
    void restore(WriteMap point) { writes_ = std::move(point); }

    const WriteMap& writes() const { return writes_; }
    // Room for `n` written keys, so that a long run of writes does not rehash the map as it grows.
    void reserve_writes(size_t n) { writes_.reserve(n); }
    WriteMap take_writes() { return std::move(writes_); }
    ReadMap take_reads() { return std::move(reads_); }
    // Values read from the source (first read of each key that the overlay had not written).
    const ReadMap& reads() const { return reads_; }

    void open_journal() { journals_.emplace_back(); }
    // The innermost open journal; closing with none open is a broken invariant (process stop).
    Journal close_journal();

  private:
    const AccountSource* source_;
    bool track_reads_;
    WriteMap writes_;
    mutable ReadMap reads_;
    std::vector<Journal> journals_;
};

inline const AccountSource& as_source(const WorkingState& ws) {
    return ws;
}

}  // namespace vorn::vm
