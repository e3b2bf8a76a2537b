// The signing record: its file form and what damage it refuses, the start rules (missing = fresh,
// damaged or unreadable = refused), figures that only grow and reach the disk before anything is
// signed, the floor of a restarted node, concurrent advances, a failed write, and the slot steps
// that consult it (no vertex, block or vote leaves the node before its figure is on disk).

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "consensus/mempool.h"
#include "core/fs.h"
#include "core/log.h"
#include "node/finality.h"
#include "node/signing_record.h"
#include "node/slot_steps.h"
#include "node/slot_test_util.h"

namespace vorn::node {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace std::chrono_literals;

// A directory of its own for each instance, deleted with its contents at the end, so no test sees
// another's record.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/vorn-signing-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path record() const { return path_ / kSigningRecordFile; }

  private:
    fs::path path_;
};

// Puts raw bytes at the path without going through the record code, which lets a test plant a
// damaged file or one left by an earlier run. The temporary stream closes at the end of the
// statement, so the bytes are in the file on return.
void write_bytes(const fs::path& p, const core::Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The figures in the file as it is on disk now.
SigningMarks on_disk(const fs::path& record) {
    auto bytes = core::read_file(record, 1024);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is noted here
    // and zero figures go back to the caller.
    if (!bytes) {
        ADD_FAILURE() << record << ": " << bytes.error().message;
        return {};
    }
    auto marks = decode_signing_record(*bytes);
    if (!marks) ADD_FAILURE() << marks.error().message;
    return marks.value_or(SigningMarks{});
}

// The three figures differ, so swapped fields would show, and the largest 64-bit value in the
// middle would expose a narrowed one.
TEST(SigningRecordFile, RoundTripsAndRefusesEveryCutAndEveryFlippedBit) {
    const SigningMarks marks{7, 0xFFFF'FFFF'FFFF'FFFFull, 1};
    const core::Bytes bytes = encode_signing_record(marks);
    ASSERT_EQ(bytes.size(), kSigningRecordSize);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VORNSIG1");
    EXPECT_EQ(decode_signing_record(bytes), marks);

    // Lengths 0 to 63 are all refused for their size, before the content is judged; one byte too
    // many is refused as well.
    for (size_t len = 0; len < bytes.size(); ++len) {
        auto r = decode_signing_record(core::ByteView(bytes).first(len));
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(r.error().message, fmt::format("{} bytes, expected 64", len));
    }
    core::Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode_signing_record(longer));

    // Flips each of the 64 * 8 = 512 bits alone. A flip in bytes 0 to 7 breaks the format mark,
    // which is checked before the checksum; a flip in bytes 8 to 63 leaves the mark whole and is
    // caught by the checksum.
    for (size_t i = 0; i < bytes.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            core::Bytes flipped = bytes;
            flipped[i] ^= static_cast<uint8_t>(1 << bit);
            auto r = decode_signing_record(flipped);
            ASSERT_FALSE(r) << "byte " << i << " bit " << bit;
            EXPECT_EQ(r.error().message, i < 8 ? "unknown format" : "checksum mismatch");
        }
}

TEST(SigningRecordOpen, MissingIsFreshAndDamageStopsTheStart) {
    {
        // No data directory yet: a fresh validator, and nothing is written by opening.
        TempDir dir;
        auto record = SigningRecord::open(dir.path() / "not-yet");
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ((*record)->at_start(), (SigningMarks{}));
        EXPECT_FALSE(fs::exists(dir.path() / "not-yet"));
    }
    {
        TempDir dir;
        write_bytes(dir.record(), encode_signing_record({12, 10, 13}));
        auto record = SigningRecord::open(dir.path());
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ((*record)->at_start(), (SigningMarks{12, 10, 13}));
    }
    const core::Bytes good = encode_signing_record({12, 10, 13});
    core::Bytes flipped = good;
    // Byte 20 lies behind the eight-byte format mark, so the mark still matches and the checksum
    // has to find the damage. The next copy changes the last byte of the mark instead.
    flipped[20] ^= 0x10;
    core::Bytes other_magic = good;
    other_magic[7] = '2';
    struct Case {
        const char* name;
        core::Bytes bytes;
        std::string reason;
    };
    // The "longer" case is 100 zero bytes, which lack the format mark too, yet the reason given is
    // the length: size comes first, then format, then checksum.
    const std::vector<Case> cases = {
        {"empty", {}, "is damaged: 0 bytes, expected 64"},
        {"cut", core::Bytes(good.begin(), good.begin() + 40), "is damaged: 40 bytes, expected 64"},
        {"longer", core::Bytes(100, 0), "is damaged: 100 bytes, expected 64"},
        {"flipped", flipped, "is damaged: checksum mismatch"},
        {"magic", other_magic, "is damaged: unknown format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_bytes(dir.record(), c.bytes);
        auto record = SigningRecord::open(dir.path());
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().message, "Signing record " + dir.record().string() + " " + c.reason);
        // Never reset: the damaged file stays as it was for the operator to look at.
        EXPECT_EQ(core::read_file(dir.record(), 1024).value_or(core::Bytes{1, 2, 3}), c.bytes);
    }
    {
        TempDir dir;
        // A directory in the record's place exists but cannot be read. That must stop the start
        // and not count as a missing record, which would let the node begin from zero.
        fs::create_directory(dir.record());
        auto record = SigningRecord::open(dir.path());
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().message,
                  "Cannot read signing record " + dir.record().string() + ": Is a directory (os error 21)");
    }
}

class SigningRecordAdvance : public ::testing::Test {
  protected:
    // Waits for the coroutine to finish and returns its verdict: true means the figure is taken
    // and the caller may sign.
    bool advance(SigningRecord& r, SignatureKind kind, uint64_t n) {
        return rt_.block_on(r.advance(kind, n));
    }
    Runtime rt_{4};
};

TEST_F(SigningRecordAdvance, FiguresOnlyGrowPerKindAndAreOnDiskWhenAllowed) {
    TempDir dir;
    auto record = *SigningRecord::open(dir.path());
    EXPECT_TRUE(advance(*record, SignatureKind::Vertex, 3));
    EXPECT_EQ(on_disk(dir.record()), (SigningMarks{3, 0, 0}));
    // The same figure a second time is refused just like a lower one, since a second signature for
    // one round is what the record must prevent.
    EXPECT_FALSE(advance(*record, SignatureKind::Vertex, 3));
    EXPECT_FALSE(advance(*record, SignatureKind::Vertex, 2));
    // Vertex already stands at 3, yet Block may take 3: the kinds do not hold each other back.
    EXPECT_TRUE(advance(*record, SignatureKind::Block, 3));
    EXPECT_TRUE(advance(*record, SignatureKind::Vote, 5));
    EXPECT_FALSE(advance(*record, SignatureKind::Vote, 4));
    EXPECT_TRUE(advance(*record, SignatureKind::Vertex, 4));
    EXPECT_EQ(on_disk(dir.record()), (SigningMarks{4, 3, 5}));
    // at_start() keeps the figures found when the record was opened, here none, whatever was
    // advanced since; marks() gives the current ones.
    EXPECT_EQ(record->at_start(), (SigningMarks{}));

    // Opened again, as after a restart: the figures as they were.
    auto again = *SigningRecord::open(dir.path());
    EXPECT_EQ(rt_.block_on(again->marks()), (SigningMarks{4, 3, 5}));
    EXPECT_EQ(again->at_start(), (SigningMarks{4, 3, 5}));
}

// After a restart each kind is held to its own recorded figure (the clock starts above all of them,
// so only vertex rounds, which follow the DAG, can still be at or below theirs); the first signature
// of each kind above its figure says that the node signs that kind again.
TEST_F(SigningRecordAdvance, ARestartedRecordHoldsEachKindToItsOwnFigure) {
    TempDir dir;
    write_bytes(dir.record(), encode_signing_record({10, 9, 12}));
    auto record = *SigningRecord::open(dir.path());
    log::Capture capture;
    // Figures equal to the recorded ones are the highest that must still be refused. They leave
    // the file unchanged and log no resumption.
    EXPECT_FALSE(advance(*record, SignatureKind::Vertex, 10));
    EXPECT_FALSE(advance(*record, SignatureKind::Block, 9));
    EXPECT_FALSE(advance(*record, SignatureKind::Vote, 12));
    EXPECT_FALSE(capture.contains("signing again"));
    EXPECT_EQ(on_disk(dir.record()), (SigningMarks{10, 9, 12}));

    // Two blocks above the recorded 9, but the expected lines name slot 10 alone: the message
    // comes once per kind, not per signature.
    EXPECT_TRUE(advance(*record, SignatureKind::Block, 10));
    EXPECT_TRUE(advance(*record, SignatureKind::Block, 11));
    EXPECT_TRUE(advance(*record, SignatureKind::Vertex, 11));
    EXPECT_TRUE(advance(*record, SignatureKind::Vote, 13));
    EXPECT_EQ(on_disk(dir.record()), (SigningMarks{11, 11, 13}));
    std::vector<std::string> lines;
    for (const auto& r : capture.records())
        if (r.message.find("[Signing Record]") != std::string::npos) {
            EXPECT_EQ(r.level, log::Level::Info);
            lines.push_back(r.message);
        }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[Signing Record] Block slot 10 is past the recorded 9: signing again",
                         "[Signing Record] Vertex round 11 is past the recorded 10: signing again",
                         "[Signing Record] Vote slot 13 is past the recorded 12: signing again"}));
}

TEST_F(SigningRecordAdvance, ConcurrentAdvancesAreSerializedAndLoseNoFigure) {
    // Every write is checked against the one before it: never two at once, never a figure lower
    // than one written earlier.
    std::mutex mu;
    // Counts the writes in progress. fetch_add returns the count before its own, so anything but 0
    // means another write was still running.
    std::atomic<int> writing{0};
    bool overlapped = false, went_back = false;
    SigningMarks last{};
    size_t writes = 0;
    TempDir dir;
    // The second argument replaces the function that puts the record on disk. It holds references
    // to the locals above, which are declared first and so outlive the record.
    auto record = *SigningRecord::open(dir.path(), [&](const fs::path& p, core::ByteView data) {
        if (writing.fetch_add(1) != 0) overlapped = true;
        auto marks = decode_signing_record(data);
        {
            std::lock_guard lk(mu);
            // Each figure is compared on its own, and equal is fine: a write carries all three
            // figures while an advance raises one. With {5, 3, 2} written last, {5, 4, 2} passes
            // and {4, 4, 2} does not.
            went_back |= !marks || marks->vertex_round < last.vertex_round ||
                         marks->block_slot < last.block_slot || marks->vote_slot < last.vote_slot;
            if (marks) last = *marks;
            ++writes;
        }
        std::this_thread::sleep_for(200us);  // widens the window a second writer would use
        // The real write happens before the counter drops, so a second writer that overlaps with
        // it is noticed too.
        auto st = core::write_file_atomic(p, data);
        writing.fetch_sub(1);
        return st;
    });

    constexpr uint64_t kPerKind = 60;
    std::atomic<size_t> allowed{0};
    std::vector<std::future<void>> done;
    // 37 and 60 have no common factor, so i from 1 to 60 gives every figure from 1 to 60 exactly
    // once per kind, in mixed order: i = 1 gives 38, i = 2 gives 15, i = 47 gives 60 and i = 60
    // gives 1.
    for (uint64_t i = 1; i <= kPerKind; ++i)
        for (auto kind : {SignatureKind::Vertex, SignatureKind::Block, SignatureKind::Vote}) {
            // Out of order on purpose: late lower figures must be refused.
            const uint64_t n = (i * 37) % kPerKind + 1;
            // kind and n are copied because the loop variables may be gone when the coroutine
            // runs. The rest is held by reference, which works because every future is waited for
            // before the test ends.
            done.push_back(boost::asio::co_spawn(
                rt_.io(),
                [&, kind, n]() -> boost::asio::awaitable<void> {
                    if (co_await record->advance(kind, n)) ++allowed;
                },
                boost::asio::use_future));
        }
    for (auto& f : done) f.get();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(went_back);
    // How many advances are allowed depends on the order in which they run, so no fixed number is
    // expected, just one write for each allowed advance.
    EXPECT_EQ(writes, allowed.load());
    // 60 is the highest figure of each kind and nothing can refuse it, so the end state is the
    // same for every order.
    EXPECT_EQ(on_disk(dir.record()), (SigningMarks{kPerKind, kPerKind, kPerKind}));
}

TEST_F(SigningRecordAdvance, FailedWriteRefusesAndTheFigureStaysTaken) {
    TempDir dir;
    bool full = true;
    // The writer looks at `full` on every call, so the test can fill the disk and later free it
    // without opening the record anew.
    auto record = *SigningRecord::open(dir.path(), [&](const fs::path& p, core::ByteView data) -> Status {
        if (full) return fail(core::os_error_text(ENOSPC));
        return core::write_file_atomic(p, data);
    });
    log::Capture capture;
    EXPECT_FALSE(advance(*record, SignatureKind::Vertex, 5));
    EXPECT_TRUE(capture.contains(log::Level::Error, "[Signing Record] Failed to write " +
                                                        dir.record().string() +
                                                        ": No space left on device (os error 28); round 5 "
                                                        "is not signed"));
    EXPECT_FALSE(fs::exists(dir.record()));
    full = false;
    // A round whose write failed may have reached the disk: it is never signed later.
    EXPECT_FALSE(advance(*record, SignatureKind::Vertex, 5));
    // Round 5 stays taken in memory although it is not in the file; the next higher round is
    // written as usual, so one failed write does not block the record for good.
    EXPECT_TRUE(advance(*record, SignatureKind::Vertex, 6));
    EXPECT_EQ(on_disk(dir.record()), (SigningMarks{6, 0, 0}));
}

// ---- The slot steps behind the record -----------------------------------------------------------

class SignedSteps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ensure_zk_global_keys(); }

    // A node whose key is the only validator (it leads every slot), with the record `record`.
    NodeContext node(std::shared_ptr<SigningRecord> record) {
        Chain chain;
        chain.add_validator(me_.public_key);
        return node_over(chain, 1, std::move(record));
    }
    // A round without any vertices gives a null pointer, which counts as not holding the node's
    // own.
    bool holds_own_vertex(const NodeContext& ctx, uint64_t round) {
        auto dag = ctx->dag->try_read();
        const auto* vertices = (*dag)->round(round);
        return vertices != nullptr && vertices->contains(me_.public_key);
    }
    // The first star opens the optional that try_read returns, the second the read guard inside
    // it.
    size_t pending(const NodeContext& ctx) {
        auto pool = ctx->mempool->try_read();
        return consensus::dag_mempool_len(**pool);
    }

    core::Ed25519Keypair me_ = keypair(9);
    Runtime rt_{2};
};

TEST_F(SignedSteps, EverySignatureFindsItsFigureOnDiskWhenItLeavesTheNode) {
    TempDir dir;
    const auto ctx = node(*SigningRecord::open(dir.path()));
    auto peer = FakePeer::attach(ctx, "127.0.0.1:9101", 1);

    rt_.block_on(own_vertex_step(ctx, me_, 4));
    auto vertex = peer.next(rt_);
    ASSERT_TRUE(vertex && vertex->get<core::DagVertex>());
    EXPECT_EQ(vertex->get<core::DagVertex>()->round, 4u);
    EXPECT_EQ(on_disk(dir.record()).vertex_round, 4u);

    // One call sends two messages, the block and then the node's own vote for that slot, so both
    // figures move without a separate voting step.
    rt_.block_on(block_production_step(ctx, me_, 4));
    auto block = peer.next(rt_);
    ASSERT_TRUE(block && block->get<core::Block>());
    EXPECT_EQ(block->get<core::Block>()->slot, 4u);
    EXPECT_EQ(on_disk(dir.record()).block_slot, 4u);
    auto vote = peer.next(rt_);
    ASSERT_TRUE(vote && vote->get<p2p::GossipVote>());
    EXPECT_EQ(vote->get<p2p::GossipVote>()->slot, 4u);
    EXPECT_EQ(on_disk(dir.record()), (SigningMarks{4, 4, 4}));
}

TEST_F(SignedSteps, ARestartedNodeSignsNothingUpToItsRecord) {
    TempDir dir;
    write_bytes(dir.record(), encode_signing_record({6, 5, 4}));
    const auto ctx = node(*SigningRecord::open(dir.path()));
    auto peer = FakePeer::attach(ctx, "127.0.0.1:9101", 1);
    {
        // The inner scope gives the write lock on the pool back before the steps below run, as
        // they need the pool themselves.
        auto pool = ctx->mempool->try_write();
        ASSERT_TRUE(consensus::dag_mempool_add(
            **pool, consensus::test::transfer_tx(keypair(20), me_.public_key, 1, 0)));
    }
    // Each kind is tried up to its own recorded figure: vertices for 1 to 6, blocks for 1 to 5,
    // votes for 1 to 4. Going further would sign, since block 6 and vote 5 are already above the
    // record.
    for (uint64_t slot = 1; slot <= 6; ++slot) {
        rt_.block_on(own_vertex_step(ctx, me_, slot));
        if (slot <= 5) rt_.block_on(block_production_step(ctx, me_, slot));
        if (slot <= 4) rt_.block_on(cast_own_vote(ctx, me_, slot, core::Hash{}));
        EXPECT_FALSE(holds_own_vertex(ctx, slot)) << slot;
    }
    // A refusal must leave the node's own state alone as well: no block moves the tip, no
    // transaction leaves the pool and no vote is counted.
    EXPECT_EQ(tip_of(ctx), genesis_tip());
    EXPECT_EQ(pending(ctx), 1u);  // kept for the first vertex the node signs
    EXPECT_TRUE(ctx->finality_votes->try_read().value()->empty());

    // Round 7 is the first above the recorded 6, so this vertex is signed and takes the waiting
    // transaction out of the pool.
    rt_.block_on(own_vertex_step(ctx, me_, 7));
    EXPECT_TRUE(holds_own_vertex(ctx, 7));
    EXPECT_EQ(pending(ctx), 0u);
    // The peer's messages come in order, so finding round 7 first shows that the refused steps
    // sent nothing.
    auto first = peer.next(rt_);
    ASSERT_TRUE(first && first->get<core::DagVertex>()) << "nothing was sent before round 7";
    EXPECT_EQ(first->get<core::DagVertex>()->round, 7u);
    EXPECT_EQ(first->get<core::DagVertex>()->transactions.size(), 1u);
    // Each kind above its own figure: the block of slot 6 and the vote for it.
    rt_.block_on(block_production_step(ctx, me_, 6));
    EXPECT_EQ(tip_of(ctx).slot, 6u);
    auto block = peer.next(rt_);
    ASSERT_TRUE(block && block->get<core::Block>());
    auto vote = peer.next(rt_);
    ASSERT_TRUE(vote && vote->get<p2p::GossipVote>());
    EXPECT_EQ(vote->get<p2p::GossipVote>()->slot, 6u);
    // The vote figure goes from 4 straight to 6. Figures need to grow, not to follow one another
    // without gaps.
    EXPECT_EQ(on_disk(dir.record()), (SigningMarks{7, 6, 6}));
}

TEST_F(SignedSteps, NothingIsSignedWhileTheRecordCannotBeWritten) {
    TempDir dir;
    bool full = true;
    const auto ctx =
        node(*SigningRecord::open(dir.path(), [&](const fs::path& p, core::ByteView data) -> Status {
            if (full) return fail(core::os_error_text(ENOSPC));
            return core::write_file_atomic(p, data);
        }));
    auto peer = FakePeer::attach(ctx, "127.0.0.1:9101", 1);
    rt_.block_on(own_vertex_step(ctx, me_, 1));
    rt_.block_on(block_production_step(ctx, me_, 1));
    // Slot 2 has not been tried for a vote before, so the failing write is what refuses it and not
    // a figure already taken.
    rt_.block_on(cast_own_vote(ctx, me_, 2, core::Hash{}));
    EXPECT_FALSE(holds_own_vertex(ctx, 1));
    EXPECT_EQ(tip_of(ctx), genesis_tip());
    EXPECT_TRUE(ctx->finality_votes->try_read().value()->empty());

    full = false;
    // Signing resumes in the same running node once writes succeed. Round 3 is above the round 1
    // lost to the failed write, and as the peer's first message it shows that none of the three
    // failed steps sent anything.
    rt_.block_on(own_vertex_step(ctx, me_, 3));
    auto first = peer.next(rt_);
    ASSERT_TRUE(first && first->get<core::DagVertex>());
    EXPECT_EQ(first->get<core::DagVertex>()->round, 3u) << "a vertex left the node without its record";
}

}  // namespace
}  // namespace vorn::node
