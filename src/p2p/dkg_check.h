#pragma once
// The Feldman share check that `EpochDkgShare` gossip uses: `crypto::verify_feldman_share` unless
// `P2pOptions::feldman` supplies another (tests use a stand-in).

#include <functional>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace vorn::p2p {

// Given one share (its `recipient_idx` is the evaluation point) and the commitments C(0)..C(t-1):
// true when share x G equals the sum of C(j) x^j, false when it does not, or an error text
// (bad index, empty commitments, an undecodable share or commitment).
using FeldmanCheck =
    std::function<Result<bool>(const core::DkgShare& share, const std::vector<core::Bytes>& commitments)>;

}  // namespace vorn::p2p
