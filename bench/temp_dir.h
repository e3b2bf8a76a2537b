#pragma once
// A fresh directory under /tmp for a benchmark's files, removed with everything in it when it goes.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorn::bench {

class TempDir {
  public:
    // `prefix`: the start of the directory's name ("vorn-ledger-bench").
    explicit TempDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace vorn::bench
