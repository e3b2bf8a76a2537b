/*
 * Pins the byte layout of peer messages, the text form of addresses and the length-prefixed
 * framing, without opening a socket. Message tests encode sample values and compare sizes, bytes
 * and decoded results; several malformed inputs are valid encodings altered at hand-counted
 * offsets, so a change of field order or width moves those offsets too. Frame tests feed a
 * FrameReader in the order prepare, commit, next, and ask finish whether the stream may end there.
 * Integers inside a payload are little-endian, while the frame length in front of it is
 * big-endian.
 */
#include "p2p/message.h"

#include <gtest/gtest.h>

#include "p2p/samples.h"

namespace vorn::p2p {
namespace {

using testing::one_of_each;

// Writes the variant index by hand, because encode_network_message can only produce indices that
// exist.
Bytes with_index(uint32_t index, const Bytes& rest = {}) {
    core::Writer w;
    w.u32(index);
    w.raw(rest);
    return w.take();
}

// Relies on one_of_each listing its samples in variant order: sample i must have kind i, and the
// low byte of its index is then the first payload byte. Together with the count check this means
// each variant occurs once; a variant inserted in the middle shifts the later indices and fails
// here.
TEST(Message, EveryVariantRoundTripsAtItsExactSize) {
    auto all = one_of_each();
    ASSERT_EQ(all.size(), kMessageVariants);
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(message_kind_name(all[i].kind()));
        EXPECT_EQ(static_cast<size_t>(all[i].kind()), i);
        Bytes payload = encode_network_message(all[i]);
        EXPECT_EQ(payload.size(), encoded_size(all[i]));
        EXPECT_EQ(payload[0], i);
        auto back = decode_network_message(payload);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, all[i]);
        NetworkMessage copy = network_message_clone(all[i]);
        EXPECT_EQ(encode_network_message(copy), payload);
    }
}

TEST(Message, FixedSizesAndTheGetPeersFrame) {
    EXPECT_EQ(encode_network_message(GetPeers{}), (Bytes{0x0A, 0, 0, 0}));
    EXPECT_EQ(*encode_frame(encode_network_message(GetPeers{})), (Bytes{0, 0, 0, 4, 0x0A, 0, 0, 0}));
    // 46 = 4 for the index, 8 for the timestamp, 32 for the coordinate's four doubles and 2 for
    // the port.
    EXPECT_EQ(encode_network_message(Ping{}).size(), 46u);
    EXPECT_EQ(encode_network_message(Pong{}).size(), 46u);
    EXPECT_EQ(encode_network_message(Peers{}).size(), 12u);
    Peers one4{{PeerAdvert{SocketAddress::v4({1, 2, 3, 4}, 5), {}}}};
    // 54 = 4 index + 8 count + one advert of 42: family 4, address 4, port 2, coordinate 32. The
    // IPv6 advert below differs by its 16-byte address, hence 12 more.
    EXPECT_EQ(encode_network_message(one4).size(), 54u);
    Peers one6{{PeerAdvert{SocketAddress::v6({}, 5), {}}}};
    EXPECT_EQ(encode_network_message(one6).size(), 66u);
    EXPECT_EQ(encode_network_message(make_handshake(testing::test_key(1))).size(), 140u);
    EXPECT_EQ(encode_network_message(testing::signed_vote(testing::test_key(1), 1)).size(), 148u);
    core::Transaction empty;
    EXPECT_EQ(encode_network_message(GossipTransaction{empty, false}).size(), 4u + 45u + 1u);
    // A block without a proof carries a single 0 in its place.
    core::Block b;
    Bytes enc = encode_network_message(b);
    EXPECT_EQ(enc.size(), 4u + 8 + 32 + 32 + 8 + 1 + 8 + 32);
    // Offset 84 is reached after the index and fields of 8, 32, 32 and 8 bytes. The
    // malformed-payload test overwrites the same byte.
    EXPECT_EQ(enc[4 + 8 + 32 + 32 + 8], 0);
    // An empty transaction decodes (its check, not the decoder, refuses it).
    EXPECT_TRUE(decode_network_message(encode_network_message(GossipTransaction{empty, true})));
}

TEST(Message, IPv4AddressesAreDottedOrderAndIPv6LosesNothingButScope) {
    Peers p{{PeerAdvert{SocketAddress::v4({192, 168, 1, 9}, 0x1F41), {}}}};
    Bytes enc = encode_network_message(p);
    // The advert starts at offset 12, after index and count. The address bytes keep their dotted
    // order, but port 0x1F41 is written low byte first, as 41 1F.
    EXPECT_EQ(Bytes(enc.begin() + 12, enc.begin() + 22), (Bytes{0, 0, 0, 0, 192, 168, 1, 9, 0x41, 0x1F}));
    EXPECT_EQ(SocketAddress::v4({10, 0, 0, 7}, 8001).to_string(), "10.0.0.7:8001");
    std::array<uint8_t, 16> loop{};
    loop[15] = 1;
    EXPECT_EQ(SocketAddress::v6(loop, 8001).to_string(), "[::1]:8001");
    EXPECT_EQ(*SocketAddress::parse("[::1]:8001"), SocketAddress::v6(loop, 8001));
    EXPECT_EQ(*SocketAddress::parse("10.0.0.7:8001"), SocketAddress::v4({10, 0, 0, 7}, 8001));
    EXPECT_FALSE(SocketAddress::parse("10.0.0.7"));
    EXPECT_TRUE(SocketAddress::v4({127, 9, 9, 9}, 1).is_loopback());
    EXPECT_TRUE(SocketAddress::v6(loop, 1).is_loopback());
    std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_FALSE(SocketAddress::v6(mapped, 1).is_loopback());
    EXPECT_FALSE(SocketAddress::v4({10, 0, 0, 1}, 1).is_loopback());
}

TEST(Message, MalformedPayloadsGiveTheDecoderTexts) {
    Bytes tx_fluff2 = encode_network_message(GossipTransaction{core::Transaction{}, false});
    // The fluff flag is the last byte of the encoding, so back() reaches it whatever the
    // transaction's size.
    tx_fluff2.back() = 2;
    Bytes encrypted2 = encode_network_message(GossipTransaction{core::Transaction{}, false});
    encrypted2[4 + 24 + 8] = 2;  // is_encrypted after three counts and the nonce
    Bytes block_tag2 = encode_network_message(core::Block{});
    block_tag2[4 + 8 + 32 + 32 + 8] = 2;
    core::StrategySignal bad_utf8_signal;
    bad_utf8_signal.id = "ok";
    Bytes bad_utf8 = encode_network_message(bad_utf8_signal);
    // The id's text starts after the index and its 8-byte length. 0xC3 opens a two-byte sequence,
    // but 0x28 is no continuation byte, so one invalid byte is reported at index 0.
    bad_utf8[4 + 8] = 0xC3;
    bad_utf8[4 + 8 + 1] = 0x28;
    core::AgentMessage short_string;
    short_string.id = "abcdef";
    Bytes cut_string = encode_network_message(short_string);
    // The length still says 6 while 3 characters remain. Running out inside string text gives an
    // io error with an empty description, unlike running out inside a number.
    cut_string.resize(4 + 8 + 3);
    Peers family2{{PeerAdvert{SocketAddress::v4({1, 2, 3, 4}, 5), {}}}};
    Bytes fam = encode_network_message(family2);
    fam[12] = 2;
    // A count of 2^60 with a single byte behind it. The decoder has to report the end of input;
    // reserving room for the announced count first would fail in another way.
    core::Writer huge;
    huge.u32(11);
    huge.u64(1ULL << 60);
    huge.u8(0);

    struct Case {
        const char* name;
        Bytes payload;
        std::string error;
    } cases[] = {
        {"empty", {}, "io error: unexpected end of file"},
        {"index 12", with_index(12), "invalid value: integer `12`, expected variant index 0 <= i < 12"},
        {"index max", with_index(0xFFFFFFFF),
         "invalid value: integer `4294967295`, expected variant index 0 <= i < 12"},
        {"fluff 2", tx_fluff2, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"is_encrypted 2", encrypted2, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"proof tag 2", block_tag2, "tag for enum is not valid, found 2"},
        {"bad utf8", bad_utf8, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"string cut", cut_string, "io error: "},
        {"family 2", fam, "invalid value: integer `2`, expected `V4` or `V6`"},
        {"huge count", huge.take(), "io error: unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_network_message(c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

// Both end-of-input texts are accepted, since a cut may fall inside string text or elsewhere. That
// trailing bytes are ignored is also what lets other tests pad a Ping up to the frame limit.
TEST(Message, TruncationAtEveryByteFailsAndTrailingBytesAreIgnored) {
    for (const auto& m : one_of_each()) {
        SCOPED_TRACE(message_kind_name(m.kind()));
        Bytes payload = encode_network_message(m);
        for (size_t n = 0; n < payload.size(); ++n) {
            auto r = decode_network_message(ByteView(payload.data(), n));
            ASSERT_FALSE(r) << "prefix " << n;
            const auto& e = r.error().message;
            EXPECT_TRUE(e == "io error: unexpected end of file" || e == "io error: ") << e;
        }
        payload.insert(payload.end(), 10, 0xEE);
        auto r = decode_network_message(payload);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, m);
    }
}

TEST(Frame, LimitIsExactOnTheSendingSide) {
    EXPECT_TRUE(frame_header(kMaxFrameLength));
    // The limit is 0x00800000 = 8,388,608 and counts the payload without its four header bytes.
    EXPECT_EQ(*frame_header(kMaxFrameLength), (std::array<uint8_t, 4>{0x00, 0x80, 0x00, 0x00}));
    auto over = frame_header(kMaxFrameLength + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "frame size too big");
}

// next() has three outcomes: an error, a value holding nothing while a frame is incomplete, and a
// value holding a payload. Hence the paired checks and double dereferences. The payload is a view,
// so it is decoded before the reader is used again.
TEST(Frame, ReaderHandlesMergedSplitEmptyAndOversizedFrames) {
    Bytes a = *encode_frame(encode_network_message(GetPeers{}));
    Bytes b = *encode_frame(encode_network_message(Ping{5, {}, 6}));
    {
        // Two frames in one read.
        FrameReader fr;
        Bytes both = a;
        both.insert(both.end(), b.begin(), b.end());
        auto room = fr.prepare();
        std::copy(both.begin(), both.end(), room.begin());
        fr.commit(both.size());
        auto p1 = fr.next();
        ASSERT_TRUE(p1 && *p1);
        EXPECT_EQ(decode_network_message(**p1)->kind(), MessageKind::GetPeers);
        auto p2 = fr.next();
        ASSERT_TRUE(p2 && *p2);
        EXPECT_EQ(*decode_network_message(**p2), NetworkMessage(Ping{5, {}, 6}));
        EXPECT_FALSE(*fr.next());
        EXPECT_TRUE(fr.finish());
    }
    {
        // One frame byte by byte.
        FrameReader fr;
        for (size_t i = 0; i < b.size(); ++i) {
            ASSERT_FALSE(*fr.next());
            fr.prepare()[0] = b[i];
            fr.commit(1);
            // finish is skipped after the last byte, when a whole frame waits to be taken. Asking
            // it earlier must not disturb the frame being assembled.
            if (i + 1 < b.size()) {
                EXPECT_EQ(fr.finish().error().message, "bytes remaining on stream");
            }
        }
        auto p = fr.next();
        ASSERT_TRUE(p && *p);
        EXPECT_EQ(decode_network_message(**p)->kind(), MessageKind::Ping);
    }
    {
        // n = 0 is a frame; its payload does not decode.
        FrameReader fr;
        auto room = fr.prepare();
        std::fill_n(room.begin(), 4, 0);
        fr.commit(4);
        auto p = fr.next();
        ASSERT_TRUE(p && *p);
        // An empty payload is still a frame, distinct from the empty optional that asks for more
        // bytes.
        EXPECT_EQ((*p)->size(), 0u);
        EXPECT_EQ(decode_network_message(**p).error().message, "io error: unexpected end of file");
    }
    {
        // A header over the limit fails before any payload byte, and nothing is allocated for it.
        FrameReader fr;
        // 0x00800001 is the limit plus one.
        Bytes hdr = {0x00, 0x80, 0x00, 0x01};
        std::copy(hdr.begin(), hdr.end(), fr.prepare().begin());
        fr.commit(4);
        auto p = fr.next();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message, "frame size too big");
        EXPECT_EQ(fr.capacity(), FrameReader::kInitialCapacity);
    }
}

TEST(Frame, MaximalFrameIsReadAndTheBufferGrowsOnlyWithArrivingBytes) {
    Bytes payload(kMaxFrameLength, 0x11);
    Bytes ping = encode_network_message(Ping{1, {}, 2});
    std::copy(ping.begin(), ping.end(), payload.begin());
    Bytes frame = *encode_frame(payload);
    FrameReader fr;
    size_t fed = 0;
    size_t max_cap = 0;
    std::optional<ByteView> got;
    while (!got) {
        auto next = fr.next();
        ASSERT_TRUE(next);
        if (*next) {
            got = *next;
            break;
        }
        auto room = fr.prepare();
        size_t n = std::min(room.size(), frame.size() - fed);
        // Without this check a prepare() that returned no room would keep the loop running for
        // ever.
        ASSERT_GT(n, 0u);
        std::copy_n(frame.begin() + fed, n, room.begin());
        fr.commit(n);
        fed += n;
        max_cap = std::max(max_cap, fr.capacity());
        // Never more than twice what has arrived (plus the initial buffer).
        EXPECT_LE(fr.capacity(),
                  std::max<size_t>(2 * fed, FrameReader::kInitialCapacity) + FrameReader::kInitialCapacity);
    }
    EXPECT_EQ(got->size(), kMaxFrameLength);
    // Growth has to stop at the frame itself, 8,388,612 bytes with its header, even if doubling
    // would go beyond it.
    EXPECT_LE(max_cap, frame.size());
    // Has to precede the prepare() below, because got is a view and that call gives the large
    // buffer back.
    EXPECT_EQ(*decode_network_message(*got), NetworkMessage(Ping{1, {}, 2}));
    // The buffer shrinks back once it runs empty.
    fr.prepare();
    EXPECT_EQ(fr.capacity(), FrameReader::kInitialCapacity);
}

}  // namespace
}  // namespace vorn::p2p
