/*
 * Turns each request to sign into a comparison, a raised mark and a write of one small checksummed
 * file. Opening decodes that file into starting marks, or zeros, and the constructor puts them in
 * two places: at_start_, which stays as read, and the locked state, which advance moves. A
 * memory-only record differs just in its writer, which reports success without storing, so advance
 * has a single path.
 */
#include "node/signing_record.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.h"
#include "core/hash.h"
#include "core/log.h"

namespace vorn::node {

namespace {

constexpr std::string_view kMagic = "VORNSIG1";
// 8 bytes of magic plus three figures of 8 make 32, which is also the offset of the digest. A
// further figure would have to change this, kSigningRecordSize, the encoder and the decoder
// together.
constexpr size_t kBodySize = kMagic.size() + 3 * 8;

core::Hash32 body_digest(core::ByteView bytes) {
    return core::sha256(bytes.first(kBodySize));
}

}  // namespace

uint64_t& SigningMarks::of(SignatureKind kind) {
    switch (kind) {
        case SignatureKind::Vertex:
            return vertex_round;
        case SignatureKind::Block:
            return block_slot;
        case SignatureKind::Vote:
            return vote_slot;
    }
    VORN_FATAL("unknown signature kind");
}

const char* kind_name(SignatureKind kind) {
    switch (kind) {
        case SignatureKind::Vertex:
            return "Vertex round";
        case SignatureKind::Block:
            return "Block slot";
        case SignatureKind::Vote:
            return "Vote slot";
    }
    VORN_FATAL("unknown signature kind");
}

uint64_t SigningMarks::highest() const {
    return std::max({vertex_round, block_slot, vote_slot});
}

core::Bytes encode_signing_record(const SigningMarks& marks) {
    core::Writer w(kSigningRecordSize);
    w.raw(core::ByteView(reinterpret_cast<const uint8_t*>(kMagic.data()), kMagic.size()));
    w.u64(marks.vertex_round);
    w.u64(marks.block_slot);
    w.u64(marks.vote_slot);
    // The writer holds exactly the 32 body bytes at this point, so the digest has to go in last.
    w.raw(body_digest(w.data()));
    return w.take();
}

Result<SigningMarks> decode_signing_record(core::ByteView bytes) {
    // Comes first: the magic comparison and the digest offset below rely on all 64 bytes being
    // there.
    if (bytes.size() != kSigningRecordSize)
        return fail(fmt::format("{} bytes, expected {}", bytes.size(), kSigningRecordSize));
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return fail("unknown format");
    const core::Hash32 digest = body_digest(bytes);
    if (!std::equal(digest.begin(), digest.end(), bytes.begin() + kBodySize))
        return fail("checksum mismatch");
    core::Reader r(bytes.subspan(kMagic.size()));
    SigningMarks marks;
    marks.vertex_round = VORN_TRY(r.u64());
    marks.block_slot = VORN_TRY(r.u64());
    marks.vote_slot = VORN_TRY(r.u64());
    return marks;
}

SigningRecord::SigningRecord(std::filesystem::path path, SigningMarks start, RecordWriter writer)
    : path_(std::move(path)), at_start_(start), writer_(std::move(writer)), state_(State{start, {}}) {}

Result<std::shared_ptr<SigningRecord>> SigningRecord::open(const std::filesystem::path& data_dir,
                                                           RecordWriter writer) {
    auto path = data_dir / kSigningRecordFile;
    if (!writer) writer = core::write_file_atomic;
    SigningMarks start;
    auto damaged = [&](const std::string& why) {
        return fail(fmt::format("Signing record {} is damaged: {}", path.string(), why));
    };
    auto unreadable = [&](const std::string& why) {
        return fail(fmt::format("Cannot read signing record {}: {}", path.string(), why));
    };
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file that does not exist starts from zeros. Another failure, such as EACCES, ends
        // the opening, since zeros would permit rounds and slots signed before.
        if (errno == ENOENT)
            return std::shared_ptr<SigningRecord>(
                new SigningRecord(std::move(path), start, std::move(writer)));
        return unreadable(core::os_error_text(errno));
    }
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != kSigningRecordSize)
        return damaged(fmt::format("{} bytes, expected {}", st.st_size, kSigningRecordSize));
    auto bytes = core::read_file(path, kSigningRecordSize + 1);
    if (!bytes) return unreadable(bytes.error().message);
    auto marks = decode_signing_record(*bytes);
    if (!marks) return damaged(marks.error().message);
    start = *marks;
    return std::shared_ptr<SigningRecord>(new SigningRecord(std::move(path), start, std::move(writer)));
}

std::shared_ptr<SigningRecord> SigningRecord::in_memory(SigningMarks start) {
    return std::shared_ptr<SigningRecord>(
        new SigningRecord({}, start, [](const std::filesystem::path&, core::ByteView) { return Status{}; }));
}

boost::asio::awaitable<bool> SigningRecord::advance(SignatureKind kind, uint64_t n) {
    auto state = co_await state_.write();
    uint64_t& mark = state->marks.of(kind);
    // An equal figure is refused too: at mark 7, 7 fails while 8 or 12 passes.
    if (n <= mark) co_return false;
    // Raised before the write because the encoder reads the marks from the state; after a failed
    // write, a retry with the same n stops at the comparison above.
    mark = n;
    if (auto st = writer_(path_, encode_signing_record(state->marks)); !st) {
        log::error(log::target::node, "[Signing Record] Failed to write {}: {}; round {} is not signed",
                   path_.string(), st.error().message, n);
        co_return false;
    }
    uint64_t& resumed = state->resumed.of(kind);
    const uint64_t recorded = at_start_.of(kind);
    // resumed serves as a flag per kind. With 40 recorded, the first successful advance, say to
    // 43, sets it and logs; 44 then passes silently.
    if (recorded > 0 && resumed == 0) {
        resumed = 1;
        log::info(log::target::node, "[Signing Record] {} {} is past the recorded {}: signing again",
                  kind_name(kind), n, recorded);
    }
    co_return true;
}

boost::asio::awaitable<SigningMarks> SigningRecord::marks() {
    auto state = co_await state_.read();
    co_return state->marks;
}

}  // namespace vorn::node
