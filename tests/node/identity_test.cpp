/*
 * Runs load_or_create_identity against real files: a missing key file is created once and then
 * read back, while existing files are accepted or refused by length. Each test gets its own
 * temporary directory, deleted with its contents afterwards.
 */
#include "node/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace vorn::node {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/vorn-identity-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Byte i depends only on i, so files of 40 and 32 bytes share their first 32, which lets
    // FileLengthRules expect equal keys.
    void write(const fs::path& p, size_t n) {
        std::ofstream f(p, std::ios::binary);
        for (size_t i = 0; i < n; ++i) f.put(static_cast<char>(i));
    }
    fs::path dir_;
};

TEST_F(IdentityTest, CreatesOncePrivatelyThenLoadsTheSameKey) {
    // Neither parent directory exists yet, so the first call must create both.
    auto path = dir_ / "data" / "nested" / "validator_key.bin";
    auto first = load_or_create_identity(path);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(fs::file_size(path), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = load_or_create_identity(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->public_key, second->public_key);
    EXPECT_EQ(first->seed, second->seed);
}

TEST_F(IdentityTest, FileLengthRules) {
    auto longer = dir_ / "long.bin";
    write(longer, 40);
    auto exact = dir_ / "exact.bin";
    write(exact, 32);
    auto a = load_or_create_identity(longer);
    auto b = load_or_create_identity(exact);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->public_key, b->public_key);  // bytes after the 32nd are ignored
    EXPECT_EQ(fs::file_size(longer), 40u);    // and the file is left alone

    auto shorter = dir_ / "short.bin";
    write(shorter, 31);
    auto c = load_or_create_identity(shorter);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "failed to fill whole buffer");
    EXPECT_EQ(fs::file_size(shorter), 31u);  // never truncated or replaced

    auto d = load_or_create_identity(dir_);  // a directory as key file
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vorn::node
