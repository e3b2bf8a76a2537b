/*
 * Pins the byte layout of the core records by checking encoders, size counting and decoders
 * against encodings written by hand in hex. golden_rows() builds a table of type-erased rows, and
 * two tests walk it: one does the round trip, the other cuts each encoding at each offset. The
 * remaining tests patch single bytes or counts in valid encodings to reach the error texts, and
 * pin which fields enter the bytes that a transaction's signers sign. Sample builders and hex
 * constants describe the same values, so a change to one needs the matching change in the other.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "core/hex_bytes.h"

namespace vorn::core {
namespace {

using testing::filled;
using testing::from_hex;
using testing::rep;

// One record with its encoding written out by hand. `string_cuts` are the prefix lengths [from, to)
// that end inside the bytes of a string whose count was read: those fail with "io error: ", every
// other cut with the end-of-input text.
struct Row {
    std::string name;
    Bytes golden;
    std::function<Bytes()> encode;
    std::function<size_t()> size;  // counted without writing
    // Gives an error when decoding fails, true when the decoded value equals the one the row was
    // built from, and false when it decodes to something else.
    std::function<Result<bool>(Reader&)> decode_equals;
    std::vector<std::pair<size_t, size_t>> string_cuts;
};

// Hides the record type behind std::function so that different records fit in one vector. T must
// be copyable and have ==, since each closure holds its own copy of the value.
template <class T, class Decode>
Row row(std::string name, T value, Decode decode, std::string_view golden,
        std::vector<std::pair<size_t, size_t>> string_cuts = {}) {
    return Row{std::move(name),
               from_hex(golden),
               [value] { return encode_to_bytes(value); },
               [value] { return encoded_size(value); },
               [value, decode](Reader& r) -> Result<bool> {
                   auto got = decode(r);
                   if (!got) return std::unexpected(got.error());
                   return *got == value;
               },
               std::move(string_cuts)};
}

CompiledInstruction sample_instruction() {
    return {3, {0, 1}, {0xaa, 0xbb, 0xcc}};
}
// One byte, then two lists, each led by an 8-byte little-endian count: 1 + 8 + 2 + 8 + 3 = 22
// bytes.
constexpr std::string_view kInstructionHex = "03 0200000000000000 0001 0300000000000000 aabbcc ";

Transaction empty_transaction() {
    return {};
}
// Three empty lists and a zero nonce take 8 bytes each; then come the one-byte flag and the 12
// bytes of threshold_nonce, which have no count: 45 bytes in all.
const std::string kEmptyTransactionHex =
    "0000000000000000 0000000000000000 0000000000000000 0000000000000000 00 " + rep("00", 12);

Transaction sample_transaction() {
    Transaction tx;
    // Two bytes are enough here: encoding and decoding do not insist on 64, which is a rule of
    // signature verification.
    tx.signatures = {{0x11, 0x22}};
    tx.account_keys = {filled<32>(0xa1), filled<32>(0xb2)};
    tx.instructions = {sample_instruction()};
    tx.nonce = 7;
    tx.is_encrypted = true;
    tx.threshold_nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    return tx;
}
// The patching test below relies on these offsets: signature count at 0, first signature's length
// at 8, key count at 18, instruction count at 18 + 8 + 64 = 90, nonce at 120, flag at 128, and 141
// bytes in total.
const std::string kTransactionHex =
    "0100000000000000 0200000000000000 1122 0200000000000000 " + rep("a1", 32) + rep("b2", 32) +
    "0100000000000000 " + std::string(kInstructionHex) + "0700000000000000 01 0102030405060708090a0b0c";

// A row added here is covered by both table tests. A record with text fields also needs its
// string_cuts, or the truncation test expects the wrong error inside the text bytes.
std::vector<Row> golden_rows() {
    std::vector<Row> rows;
    rows.push_back(row("instruction", sample_instruction(), decode_instruction, kInstructionHex));
    rows.push_back(row("empty instruction", CompiledInstruction{}, decode_instruction,
                       "00 0000000000000000 0000000000000000"));
    rows.push_back(row("transaction", sample_transaction(), decode_transaction, kTransactionHex));
    rows.push_back(row("empty transaction", empty_transaction(), decode_transaction, kEmptyTransactionHex));
    rows.push_back(row(
        "account", Account{1000, {1, 2}, filled<32>(0x4d), true, 5, 9}, decode_account,
        "e803000000000000 0200000000000000 0102 " + rep("4d", 32) + "01 0500000000000000 0900000000000000"));
    {
        Block b;
        b.slot = 0x0102;
        b.hash = filled<32>(0x0a);
        b.parent_hash = filled<32>(0x0b);
        b.transactions = {empty_transaction()};
        b.zk_burn_proof = Bytes{0xde, 0xad};
        b.signature = {0x5a};
        b.leader = filled<32>(0xcc);
        // The optional proof is a presence byte, followed by a counted byte list when it is 01.
        // Without a proof the byte 00 stands alone, with no count after it.
        rows.push_back(row("block with proof", b, decode_block,
                           "0201000000000000 " + rep("0a", 32) + rep("0b", 32) + "0100000000000000 " +
                               kEmptyTransactionHex + "01 0200000000000000 dead 0100000000000000 5a " +
                               rep("cc", 32)));
        // The row pushed above holds copies, so b can be changed and used again.
        b.transactions.clear();
        b.zk_burn_proof.reset();
        b.signature.clear();
        rows.push_back(row("block without proof", b, decode_block,
                           "0201000000000000 " + rep("0a", 32) + rep("0b", 32) +
                               "0000000000000000 00 0000000000000000 " + rep("cc", 32)));
    }
    {
        DagVertex v;
        v.id = filled<32>(0x01);
        v.round = 3;
        v.author = filled<32>(0x02);
        v.transactions = {sample_transaction()};
        v.parents = {filled<32>(0x03), filled<32>(0x04)};
        v.signature = {0x99};
        rows.push_back(row("dag vertex", v, decode_dag_vertex,
                           rep("01", 32) + "0300000000000000 " + rep("02", 32) + "0100000000000000 " +
                               kTransactionHex + "0200000000000000 " + rep("03", 32) + rep("04", 32) +
                               "0100000000000000 99"));
    }
    {
        // The id has two characters but three UTF-8 bytes, and its count is 3: counts are in
        // bytes. 0.5 is stored as its IEEE 754 bits 0x3fe0000000000000, and 1700000000 as
        // 0x6553f100, both low byte first.
        StrategySignal s{"s\xc3\xa9", "st", "BTC", "buy", 0.5, 1700000000, filled<32>(0x07), {0xab, 0xcd}};
        // The id's count fills bytes 0 to 7 and its text bytes 8 to 10, so cuts of 8, 9 and 10
        // fall in [8, 11). A cut of 11 leaves the text whole and fails on the next count instead.
        rows.push_back(row("strategy signal", s, decode_strategy_signal,
                           "0300000000000000 73c3a9 0200000000000000 7374 0300000000000000 425443 "
                           "0300000000000000 627579 000000000000e03f 00f1536500000000 " +
                               rep("07", 32) + "0200000000000000 abcd",
                           {{8, 11}, {19, 21}, {29, 32}, {40, 43}}));
    }
    // The id ends at 9, two 32-byte keys lead to 73 and the next count to 81, hence [8, 9) and
    // [81, 85). The payload gets no range because byte lists fail with the end-of-input text.
    rows.push_back(row("agent message",
                       AgentMessage{"m", filled<32>(0x08), filled<32>(0x09), "ping", {0, 1}, {}},
                       decode_agent_message,
                       "0100000000000000 6d " + rep("08", 32) + rep("09", 32) +
                           "0400000000000000 70696e67 0200000000000000 0001 0000000000000000",
                       {{8, 9}, {81, 85}}));
    rows.push_back(row("dkg share", DkgShare{1, 0x0203, {0xee}}, decode_dkg_share,
                       "01000000 03020000 0100000000000000 ee"));
    rows.push_back(row("dkg commitments", DkgCommitments{{{1, 2}, {}}}, decode_dkg_commitments,
                       "0200000000000000 0200000000000000 0102 0000000000000000"));
    {
        EpochDkgShare e{4, filled<32>(0x0d), DkgCommitments{{{0x33}}}, {DkgShare{0, 1, {0x44}}}, {0x55}};
        rows.push_back(row("epoch dkg share", e, decode_epoch_dkg_share,
                           "0400000000000000 " + rep("0d", 32) +
                               "0100000000000000 0100000000000000 33 "
                               "0100000000000000 00000000 01000000 0100000000000000 44 "
                               "0100000000000000 55"));
    }
    // Coefficients are 8-byte two's complement, so -1 is eight ff bytes and -2 begins with fe; the
    // last field takes 4 bytes.
    rows.push_back(row("lwe ciphertext", LweCiphertext{{1, -1}, -2, 3}, decode_lwe_ciphertext,
                       "0200000000000000 0100000000000000 ffffffffffffffff feffffffffffffff 03000000"));
    return rows;
}

TEST(Records, GoldenEncodingsRoundTripAndLeaveTrailingBytes) {
    for (const auto& r : golden_rows()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.encode(), r.golden);
        EXPECT_EQ(r.size(), r.golden.size());
        // The extra byte must be left over: a decoder stops at the end of its own record and does
        // not demand that the input ends there.
        Bytes with_tail = r.golden;
        with_tail.push_back(0x5c);
        Reader reader(with_tail);
        auto same = r.decode_equals(reader);
        ASSERT_TRUE(same.has_value()) << same.error().message;
        EXPECT_TRUE(*same);
        EXPECT_EQ(reader.remaining(), 1u);
    }
}

TEST(Records, TruncationAtEveryOffsetGivesTheExactError) {
    for (const auto& r : golden_rows()) {
        SCOPED_TRACE(r.name);
        // The empty prefix is included and the full length is not, since that one decodes.
        for (size_t cut = 0; cut < r.golden.size(); ++cut) {
            bool in_string = false;
            for (auto [from, to] : r.string_cuts) in_string |= cut >= from && cut < to;
            Reader reader(ByteView(r.golden).first(cut));
            auto got = r.decode_equals(reader);
            ASSERT_FALSE(got.has_value()) << "cut at " << cut;
            EXPECT_EQ(got.error().message, in_string ? "io error: " : "io error: unexpected end of file")
                << "cut at " << cut;
        }
    }
}

// Overwrites 8 bytes at `at` with a little-endian count.
Bytes with_count(Bytes b, size_t at, uint64_t n) {
    // Needs at least at + 8 bytes in b. What follows the count is left alone, so the input claims
    // more elements than it carries. 2^60 becomes seven 00 bytes and then 10.
    for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(n >> (8 * i));
    return b;
}

TEST(Records, BadFlagBytesAndHostileCounts) {
    const Bytes tx = from_hex(kTransactionHex);
    const Bytes block = encode_to_bytes(Block{});
    const Bytes account = encode_to_bytes(Account{});
    const Bytes signal = encode_to_bytes(StrategySignal{});
    const Bytes lwe = encode_to_bytes(LweCiphertext{{1, 2, 3}, 0, 0});
    // Multiplying such a count by an element size can overflow: 2^60 keys of 32 bytes make 2^65
    // bytes, which is 0 in 64-bit arithmetic. The expected answer is still a plain decoding error.
    constexpr uint64_t kHuge = 1ULL << 60;
    const std::string eof = "io error: unexpected end of file";
    auto flip = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes input;
        std::function<std::string(Reader&)> decode;
        std::string error;
    };
    // Success becomes "decoded", which equals none of the expected errors, so an input that is
    // accepted by mistake shows up as a text difference.
    auto err = [](auto decode) {
        return [decode](Reader& r) -> std::string {
            auto got = decode(r);
            return got ? "decoded" : got.error().message;
        };
    };
    // The flag is followed only by the 12 bytes of threshold_nonce, so it is 13 from the end: 141
    // - 13 = 128.
    const size_t tx_flag = tx.size() - 13;
    // Offsets add up the field widths of default records. An account's flag comes after 8 + 8 + 32
    // = 48 bytes; a block's transaction count is at 8 + 32 + 32 = 72 and its proof byte at 80. The
    // UTF-8 input ends right after its one text, so its error shows that a text is checked before
    // the next field is read.
    const Case cases[] = {
        {"transaction is_encrypted 2", flip(tx, tx_flag, 2), err(decode_transaction),
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"account executable 2", flip(account, 8 + 8 + 32, 2), err(decode_account),
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"block proof presence 2", flip(block, 8 + 32 + 32 + 8, 2), err(decode_block),
         "tag for enum is not valid, found 2"},
        {"2^60 signatures", with_count(tx, 0, kHuge), err(decode_transaction), eof},
        {"2^60 signature bytes", with_count(tx, 8, kHuge), err(decode_transaction), eof},
        {"2^60 account keys", with_count(tx, 18, kHuge), err(decode_transaction), eof},
        {"2^60 instructions", with_count(tx, 18 + 8 + 64, kHuge), err(decode_transaction), eof},
        {"2^60 block transactions", with_count(block, 72, kHuge), err(decode_block), eof},
        {"2^60 account data", with_count(account, 8, kHuge), err(decode_account), eof},
        {"2^60 string bytes", with_count(signal, 0, kHuge), err(decode_strategy_signal), "io error: "},
        {"2^60 coefficients", with_count(lwe, 0, kHuge), err(decode_lwe_ciphertext), eof},
        {"u64 max coefficients", with_count(lwe, 0, ~0ULL), err(decode_lwe_ciphertext), eof},
        {"invalid utf-8 in a signal", from_hex("0100000000000000 ff"), err(decode_strategy_signal),
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        Reader r(c.input);
        EXPECT_EQ(c.decode(r), c.error) << c.name;
    }
}

TEST(Records, SignedBytesOfATransactionWithoutInstructions) {
    Transaction tx;
    tx.signatures = {Bytes(64, 0x77)};
    tx.account_keys = {filled<32>(0xa1)};
    tx.nonce = 0x0102030405060708;
    // The instruction list has a count, here zero, but the keys follow without one. The 64
    // signature bytes do not appear.
    EXPECT_EQ(transaction_message_bytes(tx),
              from_hex("0000000000000000 " + rep("a1", 32) + "0807060504030201"));
}

TEST(Records, SignedBytesCoverInstructionsKeysAndNonceOnly) {
    const Transaction base = sample_transaction();
    // The order differs from the encoding of the record: instructions come before the keys here
    // and after them there.
    EXPECT_EQ(transaction_message_bytes(base), from_hex("0100000000000000 " + std::string(kInstructionHex) +
                                                        rep("a1", 32) + rep("b2", 32) + "0700000000000000"));
    Transaction other = base;
    other.is_encrypted = !base.is_encrypted;
    other.threshold_nonce.fill(0xff);
    other.signatures = {Bytes(64, 1), Bytes(3, 2)};
    EXPECT_EQ(transaction_message_bytes(other), transaction_message_bytes(base));
    other = base;
    other.nonce += 1;
    EXPECT_NE(transaction_message_bytes(other), transaction_message_bytes(base));
}

TEST(Records, SignerSetIsTheFirstKeysOneBySignature) {
    Transaction tx = sample_transaction();
    tx.account_keys.push_back(filled<32>(0xc3));
    EXPECT_EQ(signer_set(tx), std::vector<Pubkey>{filled<32>(0xa1)});
    // resize() adds empty signatures, so the set depends on how many signatures there are and not
    // on their bytes. Five signatures over three keys still give three signers.
    tx.signatures.resize(3);
    EXPECT_EQ(signer_set(tx), (std::vector<Pubkey>{filled<32>(0xa1), filled<32>(0xb2), filled<32>(0xc3)}));
    tx.signatures.resize(5);
    EXPECT_EQ(signer_set(tx).size(), 3u);
    tx.signatures.clear();
    EXPECT_TRUE(signer_set(tx).empty());
}

}  // namespace
}  // namespace vorn::core
