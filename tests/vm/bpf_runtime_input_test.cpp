// The input image: golden layouts, duplicates, padding, signer marking, refusals, and the refresh
// of a caller's image after a nested call.
#include <gtest/gtest.h>

#include "bpf_runtime_fixture.h"

namespace vorn::vm::bpf_runtime::test {
namespace {

const core::Pubkey kProgram = repeated_id(0xA0);
const core::Pubkey kA = repeated_id(0x0A);
const core::Pubkey kB = repeated_id(0x0B);

// An independent spelling of one full entry, field by field.
core::Bytes entry(const core::Pubkey& key, const core::Account& a, bool signer) {
    core::Bytes e = {0xFF, static_cast<uint8_t>(signer), 1, static_cast<uint8_t>(a.executable), 0, 0, 0, 0};
    e.insert(e.end(), key.begin(), key.end());
    e.insert(e.end(), a.owner.begin(), a.owner.end());
    for (uint64_t v : {a.lamports, static_cast<uint64_t>(a.data.size())}) {
        auto le = vm::test::u64_le(v);
        e.insert(e.end(), le.begin(), le.end());
    }
    e.insert(e.end(), a.data.begin(), a.data.end());
    while ((e.size() - 88) % 8 != 0) e.push_back(0);
    auto rent = vm::test::u64_le(a.rent_epoch);
    e.insert(e.end(), rent.begin(), rent.end());
    return e;
}

core::Bytes image(uint64_t count, std::vector<core::Bytes> entries, const core::Bytes& data) {
    core::Bytes out = vm::test::u64_le(count);
    for (auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    out = vm::test::cat(out, vm::test::u64_le(data.size()));
    out = vm::test::cat(out, data);
    return vm::test::cat(out, bytes_of(kProgram));
}

class InputTest : public RuntimeFixture, public ::testing::Test {
  protected:
    core::Account a_acc, b_acc;
    void SetUp() override {
        a_acc = account(700, kProgram);
        a_acc.data = {1, 2, 3, 4, 5};
        a_acc.rent_epoch = 9;
        a_acc.nonce = 77;  // never serialized
        b_acc = account(5, repeated_id(0x33));
        b_acc.executable = true;
        b_acc.data = {9, 9, 9, 9, 9, 9, 9, 9};
        ledger.accounts[kA] = a_acc;
        ledger.accounts[kB] = b_acc;
        signers = {kA};
    }
    core::Bytes serialize(core::Bytes accounts, core::Bytes data, std::vector<core::Pubkey> keys) {
        auto r =
            serialize_bpf_input(kProgram, core::CompiledInstruction{0, std::move(accounts), std::move(data)},
                                keys, state, signers);
        EXPECT_TRUE(r) << r.error().message;
        return r.value_or(core::Bytes{});
    }
};

TEST_F(InputTest, GoldenImages) {
    const core::Bytes data = {0xDE, 0xAD};
    struct Case {
        const char* name;
        core::Bytes accounts;
        std::vector<core::Pubkey> keys;
        core::Bytes want;
    } cases[] = {
        {"no accounts", {}, {kA}, image(0, {}, data)},
        {"[A,B,A]",
         {0, 1, 0},
         {kA, kB},
         image(3, {entry(kA, a_acc, true), entry(kB, b_acc, false), {0}}, data)},
        {"[A,A,B,B]: B's duplicate byte counts distinct keys",
         {0, 0, 1, 1},
         {kA, kB},
         image(4, {entry(kA, a_acc, true), {0}, entry(kB, b_acc, false), {1}}, data)},
        {"same key at two indexes is one account",
         {0, 1},
         {kA, kA},
         image(2, {entry(kA, a_acc, true), {0}}, data)},
        {"missing account is the empty entry",
         {0},
         {repeated_id(0x44)},
         image(1, {entry(repeated_id(0x44), {}, false)}, data)},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize(c.accounts, data, c.keys), c.want) << c.name;

    // Padding depends only on the data length: 5 bytes get 3 zero bytes, 8 and 0 get none.
    const core::Bytes a_image = serialize({0}, {}, {kA});
    EXPECT_EQ(a_image.size(), 8u + 88 + 5 + 3 + 8 + 8 + 32);
    EXPECT_EQ(serialize({1}, {}, {kA, kB}).size(), 8u + 88 + 8 + 8 + 8 + 32);
    ledger.accounts[kA].data.clear();
    EXPECT_EQ(serialize({0}, {}, {kA}).size(), 8u + 88 + 8 + 8 + 32);
}

TEST_F(InputTest, ZeroLamportAccountEqualsMissingAccount) {
    const core::Pubkey c = repeated_id(0x0C);
    const core::Bytes missing = serialize({0}, {}, {c});
    ledger.accounts[c] = account(0, ZERO_KEY);
    EXPECT_EQ(serialize({0}, {}, {c}), missing);
}

TEST_F(InputTest, SignerOnlyByMembership) {
    // The first account is no signer by position: only membership counts.
    signers = {kB};
    const core::Bytes img = serialize({0, 1}, {}, {kA, kB});
    EXPECT_EQ(img[8 + 1], 0);
    EXPECT_EQ(img[8 + 88 + 8 + 8 + 1], 1);
}

TEST_F(InputTest, Refusals) {
    // The index test comes first, for a would-be duplicate as well.
    auto r = serialize_bpf_input(kProgram, core::CompiledInstruction{0, {0, 0, 2}, {}}, std::vector{kA, kB},
                                 state, signers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Account index out of bounds");

    // 255 distinct keys fit; a 256th would need the duplicate byte 0xFF, the full-entry marker.
    std::vector<core::Pubkey> keys;
    core::Bytes idx;
    for (int i = 0; i < 256; ++i) {
        core::Pubkey k{};
        k[0] = static_cast<uint8_t>(i);
        k[1] = 0x5A;
        keys.push_back(k);
        idx.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_FALSE(serialize_bpf_input(kProgram, core::CompiledInstruction{0, idx, {}}, keys, state, signers));
    idx.pop_back();
    idx.push_back(254);
    auto ok = serialize_bpf_input(kProgram, core::CompiledInstruction{0, idx, {}}, keys, state, signers);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[ok->size() - 32 - 8 - 1], 254);
}

TEST_F(InputTest, RefreshRewritesStateButNotFlagsOrResizedData) {
    core::Bytes img = serialize({0, 1, 0}, {}, {kA, kB});
    const core::Bytes before = img;
    // State changes behind the image: A gains lamports and same-length data, B changes data length.
    core::Account a2 = a_acc;
    a2.lamports = 900;
    a2.data = {7, 7, 7, 7, 7};
    a2.owner = repeated_id(0x55);
    a2.rent_epoch = 11;
    state.put_account(kA, a2);
    core::Account b2 = b_acc;
    b2.lamports = 6;
    b2.data = {1};
    state.put_account(kB, b2);
    signers.clear();
    refresh_caller_input(img, state);

    core::Account b_seen = b_acc;  // old data kept, new lamports and owner
    b_seen.lamports = 6;
    EXPECT_EQ(img, image(3, {entry(kA, a2, true), entry(kB, b_seen, false), {0}}, {}));

    // A damaged image is refreshed up to where it stops making sense, never beyond.
    for (size_t cut : {size_t{0}, size_t{7}, size_t{50}, size_t{8 + 88 + 8}, before.size() - 40}) {
        core::Bytes part(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(cut));
        refresh_caller_input(part, state);
        EXPECT_EQ(part.size(), cut);
    }
}

}  // namespace
}  // namespace vorn::vm::bpf_runtime::test
