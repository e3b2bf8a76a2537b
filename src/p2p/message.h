#pragma once
// Peer messages: the twelve `NetworkMessage` variants, their binary encoding, the 4-byte big-endian
// frame around each payload, and the socket address and network-coordinate records they carry.
//
// Everything here is synchronous and free of the network runtime, so the node, the tests and the
// fuzz harness can use it cheaply. Decoding never allocates from an unchecked count: every list
// reserves at most what the remaining bytes could hold, and a frame buffer grows only as bytes
// arrive, never beyond the frame whose length has been checked.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/codec.h"
#include "core/error.h"
#include "core/records.h"

namespace vorn::p2p {

using core::Bytes;
using core::ByteView;

// An IPv4 or IPv6 address with a port. IPv6 flow information and scope identifiers are not kept.
struct SocketAddress {
    enum class Family : uint8_t { V4 = 0, V6 = 1 };
    Family family = Family::V4;
    std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes, in dotted order
    uint16_t port = 0;

    static SocketAddress v4(std::array<uint8_t, 4> octets, uint16_t port);
    static SocketAddress v6(const std::array<uint8_t, 16>& bytes, uint16_t port);
    // "a.b.c.d:port" or "[v6]:port".
    static std::optional<SocketAddress> parse(std::string_view text);

    bool is_v4() const { return family == Family::V4; }
    // 127.x.y.z or exactly ::1 (an IPv4-mapped address does not count).
    bool is_loopback() const;
    // The usual text form: "10.0.0.7:8001", "[::1]:8001".
    std::string to_string() const;
    bool operator==(const SocketAddress&) const = default;
};

struct SocketAddressHash {
    size_t operator()(const SocketAddress& a) const noexcept;
};

// A node's position in the synthetic latency space, in milliseconds (error: 1.0 = no confidence).
struct VivaldiCoordinate {
    double x = 0.0;
    double y = 0.0;
    double h = 0.0;
    double error = 1.0;
    bool operator==(const VivaldiCoordinate&) const = default;
};

struct PeerAdvert {
    SocketAddress address;
    VivaldiCoordinate coordinate;
    bool operator==(const PeerAdvert&) const = default;
};

struct GossipTransaction {
    core::Transaction transaction;
    bool fluff = false;  // false: stem phase, true: fluff phase
    bool operator==(const GossipTransaction&) const = default;
};

struct Ping {
    uint64_t timestamp_ms = 0;
    VivaldiCoordinate coordinate;
    uint16_t port = 0;
    bool operator==(const Ping&) const = default;
};

struct Pong {
    uint64_t timestamp_ms = 0;
    VivaldiCoordinate coordinate;
    uint16_t port = 0;
    bool operator==(const Pong&) const = default;
};

struct HandshakeIdent {
    core::Pubkey pubkey{};
    std::array<uint8_t, 32> nonce{};
    core::Signature signature;  // Ed25519 over pubkey || nonce
    bool operator==(const HandshakeIdent&) const = default;
};

struct GossipVote {
    uint64_t slot = 0;
    core::Hash block_hash{};
    core::Pubkey voter{};
    core::Signature signature;  // Ed25519 over slot (8 bytes LE) || block_hash
    bool operator==(const GossipVote&) const = default;
};

struct GetPeers {
    bool operator==(const GetPeers&) const = default;
};

struct Peers {
    std::vector<PeerAdvert> peers;
    bool operator==(const Peers&) const = default;
};

// Variant indexes on the wire.
enum class MessageKind : uint32_t {
    GossipTransaction = 0,
    Block = 1,
    DagVertex = 2,
    Ping = 3,
    Pong = 4,
    StrategySignal = 5,
    AgentMessage = 6,
    EpochDkgShare = 7,
    HandshakeIdent = 8,
    GossipVote = 9,
    GetPeers = 10,
    Peers = 11,
};
inline constexpr uint32_t kMessageVariants = 12;
// Ping, Pong, HandshakeIdent, GetPeers and Peers pass the handshake gate.
inline constexpr uint32_t kPreHandshakeVariants = 0xD18;

std::string_view message_kind_name(MessageKind kind);

using MessageBody =
    std::variant<GossipTransaction, core::Block, core::DagVertex, Ping, Pong, core::StrategySignal,
                 core::AgentMessage, core::EpochDkgShare, HandshakeIdent, GossipVote, GetPeers, Peers>;
static_assert(std::variant_size_v<MessageBody> == kMessageVariants);

// One peer message. A plain value: copies are deep and share nothing.
struct NetworkMessage {
    MessageBody body;

    NetworkMessage() : body(GetPeers{}) {}
    template <class T>
    requires std::is_constructible_v<MessageBody, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, NetworkMessage>)NetworkMessage(T&& value)
        : body(std::forward<T>(value)) {}  // NOLINT: implicit by design

    MessageKind kind() const { return static_cast<MessageKind>(body.index()); }
    bool passes_gate() const { return (kPreHandshakeVariants >> body.index()) & 1u; }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&body);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&body);
    }
    bool operator==(const NetworkMessage&) const = default;
};

// The independent deep copy of a message.
inline NetworkMessage network_message_clone(const NetworkMessage& m) {
    return m;
}

// The exact size of `encode_network_message(m)`, counted without encoding (`core::encoded_size`
// gives a record's size).
size_t encoded_size(const NetworkMessage& m);

// The payload of one message, exactly `encoded_size(m)` bytes. Cannot fail.
Bytes encode_network_message(const NetworkMessage& m);
// One message read from the start of `payload`; trailing bytes are ignored.
Result<NetworkMessage> decode_network_message(ByteView payload);

// Socket address and coordinate records on their own (also used by `Peers`).
void encode(core::Writer& w, const SocketAddress& a);
Result<SocketAddress> decode_socket_address(core::Reader& r);

// ---- Frames ----------------------------------------------------------------------------------

inline constexpr size_t kMaxFrameLength = 8'388'608;
inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr std::string_view kFrameTooBig = "frame size too big";
inline constexpr std::string_view kBytesRemaining = "bytes remaining on stream";

// The 4-byte big-endian length of a payload; "frame size too big" above 8,388,608 bytes.
Result<std::array<uint8_t, 4>> frame_header(size_t payload_length);
// Header and payload in one buffer.
Result<Bytes> encode_frame(ByteView payload);

// The receiving side of the framing, fed with whatever the stream delivers. Owned by one reader.
//
//   for (;;) { while (auto p = VORN_TRY(frames.next())) handle(*p);  read into frames.prepare(); commit(n); }
//
// The buffer starts at 8,192 bytes and grows geometrically while a frame whose declared length has
// been checked is being received, never beyond that frame; it shrinks back when it runs empty.
class FrameReader {
  public:
    static constexpr size_t kInitialCapacity = 8192;

    FrameReader() : buf_(kInitialCapacity) {}

    // Room to read into; never empty. Invalidates views returned by `next`.
    std::span<uint8_t> prepare();
    void commit(size_t n) { end_ += n; }
    // The next complete payload, or nothing while more bytes are needed, or "frame size too big"
    // as soon as a header declares more than the limit. The view stays valid until `prepare`.
    Result<std::optional<ByteView>> next();
    // At the end of the stream: success when nothing is buffered, else "bytes remaining on stream".
    Status finish() const;
    size_t buffered() const { return end_ - start_; }
    size_t capacity() const { return buf_.size(); }

  private:
    Bytes buf_;
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace vorn::p2p

template <>
struct fmt::formatter<vorn::p2p::SocketAddress> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const vorn::p2p::SocketAddress& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
