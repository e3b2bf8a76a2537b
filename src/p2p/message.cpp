/*
 * Turns network messages into bytes and back, and cuts a byte stream into frames. Going out, a
 * message is encoded as a variant index and a body, and the frame functions put a 4-byte
 * big-endian length before it. Coming in, bytes are read into the space `FrameReader::prepare`
 * offers, `next` yields a payload once it is complete, and `decode_network_message` parses it.
 * Encoders and decoders are written by hand as mirror images, so a field added or moved on one
 * side must change on the other too.
 */
#include "p2p/message.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/decimal.h"

namespace vorn::p2p {
namespace {

using core::Reader;
using core::Writer;

// Four 8-byte floating-point values: x, y, h and error.
constexpr size_t kCoordinateSize = 32;
// The smallest advert is an IPv4 one: 4 bytes of family tag, 4 of address, 2 of port and 32 of
// coordinate, 42 in all. An IPv6 advert takes 54. The list decoder is given this as the least an
// entry can occupy.
constexpr size_t kPeerAdvertMinSize = 4 + 4 + 2 + kCoordinateSize;

void encode_coord(Writer& w, const VivaldiCoordinate& c) {
    w.f64(c.x);
    w.f64(c.y);
    w.f64(c.h);
    w.f64(c.error);
}

// Adds no test of range or finiteness, so code that uses the coordinate has to make its own.
Result<VivaldiCoordinate> decode_coord(Reader& r) {
    VivaldiCoordinate c;
    c.x = VORN_TRY(r.f64());
    c.y = VORN_TRY(r.f64());
    c.h = VORN_TRY(r.f64());
    c.error = VORN_TRY(r.f64());
    return c;
}

// `encode_message` picks among these overloads by the type held in the variant; an alternative
// without a matching overload does not compile.
void encode_body(Writer& w, const GossipTransaction& m) {
    core::encode(w, m.transaction);
    w.boolean(m.fluff);
}
void encode_body(Writer& w, const core::Block& b) {
    core::encode(w, b);
}
void encode_body(Writer& w, const core::DagVertex& v) {
    core::encode(w, v);
}
// Ping and Pong share one body layout; on the wire only the variant index tells them apart.
template <class P>
void encode_ping(Writer& w, const P& p) {
    w.u64(p.timestamp_ms);
    encode_coord(w, p.coordinate);
    w.u16(p.port);
}
void encode_body(Writer& w, const Ping& p) {
    encode_ping(w, p);
}
void encode_body(Writer& w, const Pong& p) {
    encode_ping(w, p);
}
void encode_body(Writer& w, const core::StrategySignal& s) {
    core::encode(w, s);
}
void encode_body(Writer& w, const core::AgentMessage& m) {
    core::encode(w, m);
}
void encode_body(Writer& w, const core::EpochDkgShare& e) {
    core::encode(w, e);
}
void encode_body(Writer& w, const HandshakeIdent& h) {
    w.raw(h.pubkey);
    w.raw(h.nonce);
    // Unlike the fixed-size key and nonce, the signature carries its own length. Decoding accepts
    // lengths other than 64; `verify_handshake` is where those are refused.
    w.bytes(h.signature);
}
void encode_body(Writer& w, const GossipVote& v) {
    w.u64(v.slot);
    w.raw(v.block_hash);
    w.raw(v.voter);
    w.bytes(v.signature);
}
// A request has no body, so the whole payload is the 4-byte index.
void encode_body(Writer&, const GetPeers&) {}
void encode_body(Writer& w, const Peers& p) {
    w.count(p.peers.size());
    for (const auto& a : p.peers) {
        encode(w, a.address);
        encode_coord(w, a.coordinate);
    }
}

void encode_message(Writer& w, const NetworkMessage& m) {
    // The position of a type in the variant is its number on the wire, and decoding casts that
    // number to `MessageKind`. Reordering the variant or the enum therefore breaks exchange with
    // nodes that use the old order.
    w.u32(static_cast<uint32_t>(m.body.index()));
    std::visit([&](const auto& b) { encode_body(w, b); }, m.body);
}

template <class P>
Result<P> decode_ping(Reader& r) {
    P p;
    p.timestamp_ms = VORN_TRY(r.u64());
    p.coordinate = VORN_TRY(decode_coord(r));
    p.port = VORN_TRY(r.u16());
    return p;
}

Result<NetworkMessage> decode_body(MessageKind kind, Reader& r) {
    switch (kind) {
        case MessageKind::GossipTransaction: {
            GossipTransaction m;
            m.transaction = VORN_TRY(core::decode_transaction(r));
            m.fluff = VORN_TRY(r.boolean());
            return NetworkMessage(std::move(m));
        }
        case MessageKind::Block:
            return NetworkMessage(VORN_TRY(core::decode_block(r)));
        case MessageKind::DagVertex:
            return NetworkMessage(VORN_TRY(core::decode_dag_vertex(r)));
        case MessageKind::Ping:
            return NetworkMessage(VORN_TRY(decode_ping<Ping>(r)));
        case MessageKind::Pong:
            return NetworkMessage(VORN_TRY(decode_ping<Pong>(r)));
        case MessageKind::StrategySignal:
            return NetworkMessage(VORN_TRY(core::decode_strategy_signal(r)));
        case MessageKind::AgentMessage:
            return NetworkMessage(VORN_TRY(core::decode_agent_message(r)));
        case MessageKind::EpochDkgShare:
            return NetworkMessage(VORN_TRY(core::decode_epoch_dkg_share(r)));
        case MessageKind::HandshakeIdent: {
            HandshakeIdent h;
            h.pubkey = VORN_TRY(r.array<32>());
            h.nonce = VORN_TRY(r.array<32>());
            h.signature = VORN_TRY(r.bytes());
            return NetworkMessage(std::move(h));
        }
        case MessageKind::GossipVote: {
            GossipVote v;
            v.slot = VORN_TRY(r.u64());
            v.block_hash = VORN_TRY(r.array<32>());
            v.voter = VORN_TRY(r.array<32>());
            v.signature = VORN_TRY(r.bytes());
            return NetworkMessage(std::move(v));
        }
        case MessageKind::GetPeers:
            return NetworkMessage(GetPeers{});
        case MessageKind::Peers: {
            Peers p;
            p.peers = VORN_TRY(r.list<PeerAdvert>(
                [](Reader& r) -> Result<PeerAdvert> {
                    PeerAdvert a;
                    a.address = VORN_TRY(decode_socket_address(r));
                    a.coordinate = VORN_TRY(decode_coord(r));
                    return a;
                },
                kPeerAdvertMinSize));
            return NetworkMessage(std::move(p));
        }
    }
    // Reached only by a kind without a case above. `decode_network_message` bounds the index
    // first, so peer input does not lead here. Having no default also lets the compiler warn about
    // a missing case.
    VORN_FATAL("message kind out of range");
}

}  // namespace

// ---- Socket addresses -------------------------------------------------------------------------

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> octets, uint16_t port) {
    SocketAddress a;
    a.family = Family::V4;
    std::memcpy(a.ip.data(), octets.data(), 4);
    a.port = port;
    return a;
}

SocketAddress SocketAddress::v6(const std::array<uint8_t, 16>& bytes, uint16_t port) {
    SocketAddress a;
    a.family = Family::V6;
    a.ip = bytes;
    a.port = port;
    return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // The last colon separates the port, which leaves the colons of an IPv6 address in the host:
    // "[::1]:8000" splits into "[::1]" and "8000". Without brackets, "::1:8000" gives the host
    // "::1", which goes to the IPv4 parser and is refused.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    if (port_text.starts_with('+')) return std::nullopt;  // an address's port carries no sign
    auto port = core::parse_decimal<uint16_t>(port_text);
    if (!port) return std::nullopt;
    SocketAddress a;
    a.port = *port;
    // The size test comes first because text such as ":80" leaves an empty host, on which `front`
    // and `back` are undefined.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string h(host.substr(1, host.size() - 2));
        if (inet_pton(AF_INET6, h.c_str(), a.ip.data()) != 1) return std::nullopt;
        a.family = Family::V6;
        return a;
    }
    // Copied because `inet_pton` needs a terminated string, which a slice of the text is not. It
    // accepts numeric addresses only, so host names are refused and nothing is looked up.
    std::string h(host);
    if (inet_pton(AF_INET, h.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.family = Family::V4;
    return a;
}

bool SocketAddress::is_loopback() const {
    // For IPv4 the whole of 127/8 counts, for IPv6 only ::1.
    if (is_v4()) return ip[0] == 127;
    static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip == kLoop;
}

std::string SocketAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4()) {
        inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
        return fmt::format("{}:{}", buf, port);
    }
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    // The brackets keep the port distinct from the address's own colons, so `parse` can read the
    // text back.
    return fmt::format("[{}]:{}", buf, port);
}

size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&](uint8_t b) {
        h ^= b;
        h *= 1099511628211ULL;
    };
    mix(static_cast<uint8_t>(a.family));
    // Only the bytes the family uses are mixed in, 4 or 16. Both bytes of the port follow, so
    // addresses differing only in the port's high byte still feed different input to the hash.
    for (size_t i = 0; i < (a.is_v4() ? 4u : 16u); ++i) mix(a.ip[i]);
    mix(static_cast<uint8_t>(a.port));
    mix(static_cast<uint8_t>(a.port >> 8));
    return static_cast<size_t>(h);
}

void encode(Writer& w, const SocketAddress& a) {
    // The tag is 0 for V4 and 1 for V6, as the decoder expects. An address takes 10 bytes as IPv4
    // and 22 as IPv6.
    w.u32(static_cast<uint32_t>(a.family));
    w.raw(ByteView(a.ip.data(), a.is_v4() ? 4 : 16));
    w.u16(a.port);
}

Result<SocketAddress> decode_socket_address(Reader& r) {
    auto family = VORN_TRY(r.variant(2, "`V4` or `V6`"));
    SocketAddress a;
    // Set before the address bytes are read, because the family decides whether 4 or 16 of them
    // follow.
    a.family = family == 0 ? SocketAddress::Family::V4 : SocketAddress::Family::V6;
    VORN_CHECK(r.raw(std::span<uint8_t>(a.ip.data(), a.is_v4() ? 4 : 16)));
    a.port = VORN_TRY(r.u16());
    return a;
}

// ---- Messages ---------------------------------------------------------------------------------

std::string_view message_kind_name(MessageKind kind) {
    // Indexed by the kind's number, so the names must stay in enum order. The array's size is
    // fixed: a surplus name does not compile, while a missing one leaves an empty string.
    static constexpr std::array<std::string_view, kMessageVariants> kNames = {
        "GossipTransaction", "Block",         "DagVertex",      "Ping",       "Pong",     "StrategySignal",
        "AgentMessage",      "EpochDkgShare", "HandshakeIdent", "GossipVote", "GetPeers", "Peers"};
    auto i = static_cast<uint32_t>(kind);
    return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

size_t encoded_size(const NetworkMessage& m) {
    // Runs the real encoder over a counting writer, so the size cannot drift from what is later
    // written.
    Writer w = Writer::counter();
    encode_message(w, m);
    return w.size();
}

Bytes encode_network_message(const NetworkMessage& m) {
    // The message is walked twice, once to learn its size and once to write it.
    Writer w(encoded_size(m));
    encode_message(w, m);
    return w.take();
}

Result<NetworkMessage> decode_network_message(ByteView payload) {
    Reader r(payload);
    auto index = VORN_TRY(r.variant(kMessageVariants, "variant index 0 <= i < 12"));
    return decode_body(static_cast<MessageKind>(index), r);
}

// ---- Frames -----------------------------------------------------------------------------------

Result<std::array<uint8_t, 4>> frame_header(size_t n) {
    // Checked before the length is split into bytes, as a larger value could lose its upper bits
    // there. The limit itself is allowed. A length of 258 becomes 0, 0, 1, 2.
    if (n > kMaxFrameLength) return fail(std::string(kFrameTooBig));
    return std::array<uint8_t, 4>{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Result<Bytes> encode_frame(ByteView payload) {
    auto header = VORN_TRY(frame_header(payload.size()));
    Bytes out;
    out.reserve(kFrameHeaderSize + payload.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::span<uint8_t> FrameReader::prepare() {
    // With nothing pending, both ends return to the front without moving data. A buffer grown past
    // eight times the initial capacity is swapped for a small one, which frees the memory that a
    // resize would keep. A view returned by `next` points into this buffer, so it must be used
    // before this call.
    if (start_ == end_) {
        start_ = end_ = 0;
        if (buf_.size() > 8 * kInitialCapacity) Bytes(kInitialCapacity).swap(buf_);
    }
    // Bytes the current frame still needs (the header alone while its length is unknown).
    size_t want = kFrameHeaderSize;
    if (buffered() >= kFrameHeaderSize) {
        const uint8_t* h = buf_.data() + start_;
        want += (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | size_t{h[3]};
    }
    // Room is made when the tail is full or the current frame cannot fit between its start and the
    // buffer's end. Moving the pending bytes to the front comes first, since that alone may be
    // enough.
    if (end_ == buf_.size() || start_ + want > buf_.size()) {
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, buffered());
            end_ -= start_;
            start_ = 0;
        }
        if (end_ == buf_.size()) {
            // Grow only for a frame whose length has been checked, geometrically and never beyond it.
            size_t grown = std::max(want, kInitialCapacity);
            // Size follows the bytes received, not the length announced. With an initial capacity
            // of 4096, a frame of 20480 bytes needs 20484: the buffer goes from 4096 to 8192,
            // 16384 and then 20484, each time only once it is full.
            grown = std::min(grown, std::max(buf_.size() * 2, kInitialCapacity));
            // Applies when a full buffer already holds a complete frame that was not taken. The
            // extra capacity keeps the returned span from being empty, which would make a read of
            // zero bytes.
            if (grown <= buf_.size()) grown = buf_.size() + kInitialCapacity;
            buf_.resize(grown);
        }
    }
    return {buf_.data() + end_, buf_.size() - end_};
}

Result<std::optional<ByteView>> FrameReader::next() {
    // An empty optional means more bytes are needed. A frame of length 0 is different: it yields a
    // present but empty view.
    if (buffered() < kFrameHeaderSize) return std::optional<ByteView>{};
    const uint8_t* h = buf_.data() + start_;
    size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | size_t{h[3]};
    // Refused as soon as the header is in, before waiting for the body. `prepare` sizes the buffer
    // from the same header without this test, so `next` must run first and its error must end the
    // reading.
    if (n > kMaxFrameLength) return fail(std::string(kFrameTooBig));
    if (buffered() < kFrameHeaderSize + n) return std::optional<ByteView>{};
    ByteView payload(buf_.data() + start_ + kFrameHeaderSize, n);
    // Steps past the frame without copying it, so repeated calls yield the frames that arrived
    // together one after another.
    start_ += kFrameHeaderSize + n;
    return std::optional<ByteView>(payload);
}

Status FrameReader::finish() const {
    // Meant for the end of the stream, once `next` has no more frames to give: bytes still held
    // then belong to a frame that was cut short.
    if (buffered() != 0) return fail(std::string(kBytesRemaining));
    return {};
}

}  // namespace vorn::p2p
