#pragma once
// What a node put into a peer's outbound queue, read back as the message it encodes.

#include <gtest/gtest.h>

#include <optional>

#include "p2p/state.h"

namespace vorn::test {

inline std::optional<p2p::NetworkMessage> decoded(const std::optional<p2p::PeerPayload>& payload) {
    if (!payload || !*payload) return std::nullopt;
    auto m = p2p::decode_network_message(**payload);
    EXPECT_TRUE(m.has_value()) << "a queued payload does not decode";
    if (!m) return std::nullopt;
    return std::move(*m);
}

}  // namespace vorn::test
