#pragma once
// Shared helpers of the ZK-Burn tests: one key pair per test binary and scratch directories.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "consensus/zkb/zk_burn.h"
#include "core/fs.h"
#include "gtest/gtest.h"

namespace vorn::consensus::zkb::test {

// Generated once; the burn circuit is tiny, so this is cheap.
inline const ZkKeys& keys() {
    static const ZkKeys k = generate_zk_burn_setup();
    return k;
}

inline std::array<uint8_t, 32> bytes_from(uint8_t first) {
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

inline std::string read_all(const std::filesystem::path& p) {
    auto bytes = core::read_file(p, size_t{1} << 30);
    EXPECT_TRUE(bytes) << p;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

inline void write_all(const std::filesystem::path& p, std::string_view text) {
    ASSERT_TRUE(core::write_file_atomic(
        p, core::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vorn-zkb-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

}  // namespace vorn::consensus::zkb::test
