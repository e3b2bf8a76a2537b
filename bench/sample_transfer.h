#pragma once
// A transfer-sized transaction for the DAG benchmarks: one signature, three keys, one instruction,
// all distinct per tag (nothing is signed or checked).

#include <cstdint>

#include "core/records.h"

namespace vorn::bench {

inline core::Transaction sample_transfer(uint64_t tag) {
    core::Transaction t;
    t.nonce = tag;
    t.signatures.push_back(core::Signature(64, static_cast<uint8_t>(tag)));
    for (uint8_t i = 0; i < 3; ++i) {
        core::Pubkey k{};
        k.fill(static_cast<uint8_t>(tag * 3 + i));
        k[0] = static_cast<uint8_t>(tag >> 8);
        t.account_keys.push_back(k);
    }
    t.instructions.push_back({2, {0, 1}, core::Bytes(12, 1)});
    return t;
}

}  // namespace vorn::bench
