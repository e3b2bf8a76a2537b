#pragma once
// The C test programs of tests/data/bpf, compiled for BPF at build time (when clang is at hand) and
// linked by the test linker. A test that uses one starts with NEED_CLANG(), which skips it where
// they were not compiled.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bpf_linker.h"

namespace vorn::vm::bpf::test {

#ifdef VORN_BPF_OBJ_DIR
// The program `name` (tests/data/bpf/<name>.c) as a shared object; empty, and a failed test, when
// it cannot be read or linked.
inline std::vector<uint8_t> linked(const char* name) {
    std::ifstream f(std::string(VORN_BPF_OBJ_DIR) + "/" + name + ".o", std::ios::binary);
    std::vector<uint8_t> obj((std::istreambuf_iterator<char>(f)), {});
    EXPECT_FALSE(obj.empty()) << name;
    auto so = link_relocatable(obj);
    EXPECT_TRUE(so) << so.error();
    return so ? *so : std::vector<uint8_t>{};
}
#define NEED_CLANG()
#else
inline std::vector<uint8_t> linked(const char*) {
    return {};
}
#define NEED_CLANG() \
    GTEST_SKIP() << "clang was not found at build time: the BPF test programs were not compiled"
#endif

}  // namespace vorn::vm::bpf::test
