#pragma once
// Helpers for tests of the per-process proof keys and the proofs made with them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "crypto/groth16/groth16.h"

namespace vorn::testing {

// Runs `body` in a new run of this test binary that executes the current test alone, so that the
// process-wide keys start out absent there. The child passes when none of its expectations fails.
// Keep such tests out of fixtures that make keys in their suite set-up.
inline void in_fresh_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            // The child's failures, where the parent shows them (its stderr).
            const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int i = 0; i < result->total_part_count(); ++i) {
                const auto& part = result->GetTestPartResult(i);
                if (part.failed())
                    std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                                 part.line_number(), part.message());
            }
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A file path that a test and its fresh child agree on (the child inherits it through the
// environment), unique to the parent process.
inline std::string shared_temp_path(const std::string& tag) {
    const std::string var = "VORN_TEST_SHARED_" + tag;
    if (const char* existing = std::getenv(var.c_str())) return existing;
    const std::string path = ::testing::TempDir() + "vorn_" + tag + "_" + std::to_string(getpid());
    setenv(var.c_str(), path.c_str(), 1);
    return path;
}

inline void write_bytes(const std::string& path, const core::Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline core::Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return core::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Starts `threads` threads that call `first_use` at the same moment; returns the distinct
// addresses they got back.
template <class F>
std::set<const void*> race_first_use(size_t threads, F first_use) {
    std::barrier start(static_cast<std::ptrdiff_t>(threads));
    std::vector<const void*> seen(threads);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = first_use(i);
        });
    for (auto& t : pool) t.join();
    return {seen.begin(), seen.end()};
}

// A proof made in this process: the encoded proof (empty when proving failed) and the first
// constraint the values leave unsatisfied (none for values that satisfy the circuit).
struct Made {
    core::Bytes proof;
    std::optional<size_t> first_unsatisfied;
};

// Builds the circuit with `build(values, cs)` in proving mode and proves it with `keys`.
template <class Values, class Build>
Made prove_circuit(const crypto::groth16::ProvingKey& keys, Build build, const Values& values) {
    crypto::groth16::ConstraintSystem cs(crypto::groth16::ConstraintSystem::Mode::Prove);
    EXPECT_TRUE(build(values, cs));
    const auto proof = crypto::groth16::prove(keys, cs);
    EXPECT_TRUE(proof);
    if (!proof) return {{}, cs.first_unsatisfied()};
    const auto enc = crypto::groth16::encode_proof(*proof);
    return {core::Bytes(enc.begin(), enc.end()), cs.first_unsatisfied()};
}

}  // namespace vorn::testing
