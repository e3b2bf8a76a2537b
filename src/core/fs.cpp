/*
 * Reads and replaces whole files through POSIX calls, turning errno into error text at the point
 * of failure. Descriptors sit in UniqueFd, so early returns close them. Replacement runs in a
 * fixed order: write a temporary file, fsync it, close it, rename it, then fsync the directory.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vorn::core {
namespace {

// write may accept only part of the data, so the loop resumes at off until all is written; a
// signal interruption is retried.
Status write_all(int fd, ByteView data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // Zero progress is an error, since retrying could loop forever.
        if (n == 0) return fail("failed to write whole buffer");
        off += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

bool file_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<Bytes> read_file(const std::filesystem::path& path, size_t max_size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        // Checked before appending, so out never exceeds max_size; a file of exactly max_size
        // bytes is accepted.
        if (out.size() + static_cast<size_t>(n) > max_size)
            return fail(fmt::format("file larger than {} bytes", max_size));
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Status sync_directory(const std::filesystem::path& dir) {
    // An empty path stands for the current directory, which is what parent_path() yields for a
    // bare file name.
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    return {};
}

Status write_file_atomic(const std::filesystem::path& path, ByteView data) {
    auto dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    std::random_device rd;
    auto tmp = path;
    tmp += fmt::format(".tmp-{:08x}", rd());
    // O_EXCL makes a name that already exists fail instead of overwriting another writer's
    // temporary file.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(os_error_text(errno));
    // Callers build the error text before this runs, so unlink cannot disturb the errno being
    // reported.
    auto cleanup = [&](Error e) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    if (auto st = write_all(fd.get(), data); !st) return cleanup(st.error());
    if (::fsync(fd.get()) != 0) return cleanup(Error(os_error_text(errno)));
    // release() gives up ownership first, so the destructor does not close the same number again,
    // which another thread may have reused by then.
    if (::close(fd.release()) != 0) return cleanup(Error(os_error_text(errno)));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(Error(os_error_text(errno)));
    // The rename has already happened: an error from here means the new content is in place but
    // may not survive a crash.
    return sync_directory(dir);
}

}  // namespace vorn::core
