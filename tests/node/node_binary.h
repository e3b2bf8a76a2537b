#pragma once
// Tests of the real `vorn-node` binary: a fixture with the binary's path and a scratch directory of
// the test's own, and the text files the tests compare with.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node/process_util.h"

namespace vorn::test {

// The whole content of a file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// tests/data/<folder>/<name> (through VORN_TEST_DATA); empty, and a failed test, when it is not set.
inline std::string test_data(const std::string& folder, const std::string& name) {
    const char* dir = std::getenv("VORN_TEST_DATA");
    EXPECT_NE(dir, nullptr) << "VORN_TEST_DATA is not set";
    return dir ? read_text(std::filesystem::path(dir) / folder / name) : std::string();
}

// Skipped when VORN_NODE_BIN does not name the binary. `dir_` is an empty directory,
// <tmp>/vorn-<prefix>-test-<pid>-<test name>, removed with what it holds after the test.
class NodeBinaryTest : public ::testing::Test {
  protected:
    explicit NodeBinaryTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        const char* bin = std::getenv("VORN_NODE_BIN");
        if (!bin || !std::filesystem::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
        bin_ = bin;
        dir_ = std::filesystem::temp_directory_path() /
               ("vorn-" + prefix_ + "-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Runs the binary to its end, with the settings it reads from the environment unset unless
    // `env` sets them; a run that outlasts its time-out fails the test.
    ProcessResult run(const std::vector<std::string>& args, EnvChanges env = {},
                      bool stdout_unread = false) const {
        for (const char* name : {"VORN_LOG", "NO_COLOR", "VORN_WORKER_THREADS"})
            if (!env.contains(name)) env[name] = std::nullopt;
        auto r = run_process(bin_, args, {.env = std::move(env), .stdout_unread = stdout_unread});
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    std::string bin_;
    std::filesystem::path dir_;

  private:
    std::string prefix_;
};

}  // namespace vorn::test
