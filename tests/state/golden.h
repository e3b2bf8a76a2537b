#pragma once
// Record goldens: the exact bytes of an encoded record, kept in tests/state/goldens/<name>.hex, and
// the checks every record test makes with them.
//
// A golden file is hexadecimal text; whitespace is ignored and '#' starts a comment that runs to the
// end of the line, so a golden can name each field at its offset:
//
//     # AgentAccountState, two allowed programs, self-sovereign
//     0101010101010101010101010101010101010101010101010101010101010101   # 0   owner
//     ...
//
// `matches_golden(bytes, "agent_account_state_two_programs")` compares the bytes with the file and
// reports the first differing offset. Run a test binary with VORN_UPDATE_GOLDENS=1 to (re)write the
// files it checks from what the encoders produce now (32 bytes a line, comments dropped): review
// the diff before committing it, since a changed golden is a changed on-chain layout.
//
// `expect_exact_decode` checks a decoder against an encoded record (bytes after the record are
// ignored, every cut short of it is the end-of-data error); `check_record` adds the size and the
// golden. `filled(b)` is a key of 32 bytes `b`, easy to find in a golden.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/hex.h"

namespace vorn::state::test {

inline std::filesystem::path golden_path(std::string_view name) {
    const char* src = std::getenv("VORN_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "tests" / "state" / "goldens" /
           (std::string(name) + ".hex");
}

// The bytes of a golden file, or nothing when it is missing or holds something else than hex pairs.
inline std::optional<core::Bytes> read_golden(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string digits;
    bool comment = false;
    for (char c : text) {
        if (c == '\n') comment = false;
        if (comment || c == '#') {
            comment = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    core::Bytes out;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline ::testing::AssertionResult matches_golden(core::ByteView bytes, std::string_view name) {
    const auto path = golden_path(name);
    const char* update = std::getenv("VORN_UPDATE_GOLDENS");
    if (update && std::string_view(update) == "1") {
        std::ofstream out(path, std::ios::trunc);
        out << "# " << name << ": " << bytes.size() << " bytes\n";
        for (size_t i = 0; i < bytes.size(); i += 32)
            out << core::to_hex(bytes.subspan(i, std::min<size_t>(32, bytes.size() - i))) << '\n';
        if (!out) return ::testing::AssertionFailure() << "cannot write " << path;
        return ::testing::AssertionSuccess();
    }
    const auto golden = read_golden(path);
    if (!golden) return ::testing::AssertionFailure() << "no readable golden at " << path;
    const size_t common = std::min(golden->size(), bytes.size());
    for (size_t i = 0; i < common; ++i)
        if ((*golden)[i] != bytes[i])
            return ::testing::AssertionFailure()
                   << name << ": byte " << i << " is " << core::to_hex(bytes.subspan(i, 1)) << ", golden "
                   << core::to_hex(core::ByteView(*golden).subspan(i, 1));
    if (golden->size() != bytes.size())
        return ::testing::AssertionFailure()
               << name << ": " << bytes.size() << " bytes, golden " << golden->size();
    return ::testing::AssertionSuccess();
}

inline core::Pubkey filled(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

inline constexpr std::string_view kEof = "io error: unexpected end of file";

// `bytes` decodes to `record`, also with bytes after it, and every cut short of it fails with the
// end-of-data text.
template <class R, class Decode>
void expect_exact_decode(core::ByteView bytes, const R& record, Decode decode) {
    EXPECT_EQ(decode(bytes), record);
    core::Bytes longer(bytes.begin(), bytes.end());
    longer.insert(longer.end(), {9, 9, 9});
    EXPECT_EQ(decode(longer), record);
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_EQ(decode(bytes.first(n)).error().message, kEof) << n;
}

// `record` encodes to `size` bytes, those of the golden `golden`, and decodes back exactly.
template <class R, class Encode, class Decode>
void check_record(const R& record, Encode encode, Decode decode, size_t size, std::string_view golden) {
    SCOPED_TRACE(golden);
    const core::Bytes bytes = encode(record);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(matches_golden(bytes, golden));
    expect_exact_decode(bytes, record, decode);
}

}  // namespace vorn::state::test
