#pragma once
// File helpers with the system's error texts ("No such file or directory (os error 2)").

#include <filesystem>
#include <string>

#include "core/codec.h"
#include "core/error.h"

namespace vorn::core {

// Owns a file descriptor (negative: none) and closes it when it goes.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The text of an operating-system error number: strerror, then " (os error N)".
std::string os_error_text(int err);

// Reads a whole file (bounded by `max_size`; a larger file fails).
// Whether the path names something whose metadata can be read (stat succeeds).
bool file_exists(const std::filesystem::path& path);

Result<Bytes> read_file(const std::filesystem::path& path, size_t max_size);

// Replaces `path` with `data` so that a crash leaves either the old or the new content: the data go
// to a temporary file in the same directory, which is fsynced and renamed over `path`; then the
// directory is fsynced. Missing parent directories are created.
Status write_file_atomic(const std::filesystem::path& path, ByteView data);

// fsync of a directory (after a rename inside it).
Status sync_directory(const std::filesystem::path& dir);

}  // namespace vorn::core
