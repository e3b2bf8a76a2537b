#pragma once
// Helpers shared by the ledger store tests: temporary directories and account builders.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/ledger/ledger_store.h"
#include "core/records.h"

namespace vorn::core::ledger::testing {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = "/tmp/vorn-ledger-test-XXXXXX";
        char* p = ::mkdtemp(tmpl.data());
        if (p == nullptr) std::abort();
        path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline Pubkey key_of(uint32_t n, uint8_t tag = 0) {
    Pubkey k{};
    k[0] = tag;
    k[28] = static_cast<uint8_t>(n >> 24);
    k[29] = static_cast<uint8_t>(n >> 16);
    k[30] = static_cast<uint8_t>(n >> 8);
    k[31] = static_cast<uint8_t>(n);
    return k;
}

inline Account account_of(uint64_t lamports, size_t data_len = 0, uint8_t fill = 0xAB) {
    Account a;
    a.lamports = lamports;
    a.data.assign(data_len, fill);
    a.owner.fill(0x33);
    a.rent_epoch = 2;
    a.nonce = lamports / 2;
    return a;
}

// Opens (or creates) the disk store in `dir`; a failure fails the test.
inline LedgerStore open_store(const std::filesystem::path& dir) {
    auto s = LedgerStore::vorndb_new(dir);
    if (!s) ADD_FAILURE() << s.error().message;
    return std::move(*s);
}

inline uint64_t size_of_file(const std::filesystem::path& p) {
    return std::filesystem::file_size(p);
}

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    Bytes out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

inline void write_file(const std::filesystem::path& p, ByteView bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The accounts of a store as an ordered map (for comparisons).
inline std::map<Pubkey, Account> state_of(const LedgerStore& s) {
    std::map<Pubkey, Account> out;
    s.vorndb_accounts([&](const Pubkey& k, const Account& a) { out.emplace(k, a); });
    return out;
}

// Empty when equal, else a short description of the first difference (keeps failures readable).
inline std::string state_diff(const std::map<Pubkey, Account>& got, const std::map<Pubkey, Account>& want) {
    for (const auto& [k, a] : want) {
        auto it = got.find(k);
        if (it == got.end()) return "missing " + byte_list(k);
        if (!(it->second == a))
            return "differs " + byte_list(k) + ": lamports " + std::to_string(it->second.lamports) +
                   " want " + std::to_string(a.lamports);
    }
    for (const auto& [k, a] : got)
        if (!want.contains(k)) return "extra " + byte_list(k) + " lamports " + std::to_string(a.lamports);
    return "";
}

}  // namespace vorn::core::ledger::testing
