/*
 * Derives the node's key pair from a seed file, creating that file when it is absent. Creation is
 * exclusive, so if another process wins the race, control falls through to reading the file it
 * made.
 */
#include "node/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"

namespace vorn::node {
namespace {

Result<std::array<uint8_t, 32>> read_seed(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(core::os_error_text(errno));
    std::array<uint8_t, 32> seed{};
    size_t got = 0;
    while (got < seed.size()) {
        // A read may return fewer bytes than asked, say 20 and then 12, so `got` tracks where the
        // next one continues.
        ssize_t n = ::read(fd, seed.data() + got, seed.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because `close` may overwrite `errno`.
            int err = errno;
            ::close(fd);
            return fail(core::os_error_text(err));
        }
        if (n == 0) {
            ::close(fd);
            return fail("failed to fill whole buffer");
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return seed;
}

Status create_seed_file(const std::filesystem::path& path, const std::array<uint8_t, 32>& seed) {
    auto dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(core::os_error_text(ec.value()));
    }
    // O_EXCL makes the open fail when the path exists, which protects an existing seed even if the
    // caller's check was outdated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(core::os_error_text(errno));
    size_t off = 0;
    while (off < seed.size()) {
        ssize_t n = ::write(fd, seed.data() + off, seed.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // The partial file is removed, or the next start would find it and fail on a short read. A
        // write of zero bytes sets no `errno`, so `err` stays 0 and selects the fixed text.
        if (n <= 0) {
            int err = n < 0 ? errno : 0;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(err ? core::os_error_text(err) : "failed to write whole buffer");
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail(core::os_error_text(err));
    }
    ::close(fd);
    // Syncing the file does not cover its directory entry; the new name needs this to survive a
    // crash.
    return core::sync_directory(dir);
}

}  // namespace

Result<core::Ed25519Keypair> load_or_create_identity(const std::filesystem::path& keyfile) {
    std::error_code ec;
    // An error in this check also counts as absent and leads to the exclusive create.
    if (!std::filesystem::exists(keyfile, ec)) {
        std::array<uint8_t, 32> seed;
        core::random_bytes(seed);
        auto created = create_seed_file(keyfile, seed);
        if (created) return core::ed25519_keypair_from_seed(seed);
        // Another process may have created it in between: read theirs, never overwrite it.
        if (!std::filesystem::exists(keyfile, ec)) return std::unexpected(created.error());
    }
    auto seed = VORN_TRY(read_seed(keyfile));
    return core::ed25519_keypair_from_seed(seed);
}

}  // namespace vorn::node
