#pragma once
// Where a node's Proof of History clock starts.
//
// A validator that has recorded nothing (a fresh data directory) starts at tick 0. One that has run
// before starts at the first tick of the slot after the highest slot it has recorded: the slots of
// its signing record (the highest block slot and vote slot it signed) and the last slot its ledger
// store committed a change for. So a restarted node signs blocks and votes again at once (every slot
// it reaches lies above them), is never silent for as long as it ran before, and in a network it is
// back in step with the first block it takes (poh.h). The record's vertex round is no slot: in a
// network the DAG's rounds run apart from the slots (a restarted node's vertices wait for the rounds
// to pass it, signing_record.h), and a clock started after it could run ahead of every other.

#include <cstdint>

#include "core/ledger/ledger_store.h"
#include "node/poh.h"
#include "node/signing_record.h"

namespace vorn::node {

struct RecordedSlots {
    uint64_t signed_through = 0;     // the signing record's highest block or vote slot
    uint64_t committed_through = 0;  // the ledger's last committed slot
    uint64_t highest() const {
        return signed_through > committed_through ? signed_through : committed_through;
    }
    bool operator==(const RecordedSlots&) const = default;
};

// The newest slot stamp of the store's accounts: the last slot whose commit changed an account
// (0 for a store that has committed none).
uint64_t last_committed_slot(const core::LedgerStore& store);

RecordedSlots recorded_slots(const SigningMarks& signed_marks, const core::LedgerStore& store);

// The clock's state at start: tick 0 when nothing is recorded, else the first tick of the slot
// after the highest recorded one (the hash chain starts from zero either way).
PohState clock_start(const RecordedSlots& recorded);

}  // namespace vorn::node
