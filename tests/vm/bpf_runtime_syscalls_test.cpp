// The syscalls, called as the interpreter calls them: one table per syscall of effect, result,
// translation order and price.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "bpf_runtime_fixture.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/murmur3.h"
#include "crypto/bls/curve.h"
#include "crypto/fhe/processor.h"
#include "vm/bpf/interpreter.h"
#include "vm/bpf_runtime/syscalls.h"
#include "vm/program_address.h"

namespace vorn::vm::bpf_runtime::test {
namespace {

using bpf::AccessType;
using bpf::VmErrorKind;

// The program id in `ctx`, and the one from which the address tests derive their expected values.
const core::Pubkey kProgram = repeated_id(0xA0);
// Guest addresses: a writable scratch area (the stack), a read-only area and an unmapped one.
constexpr uint64_t W = bpf::kStackStart;
// Backed by `ro`. Tests place arguments here and also pass addresses in it as a result pointer to
// provoke a store fault.
constexpr uint64_t R = bpf::kProgramStart;
// No region set up by remap() covers this address, so an access here faults and the reported
// address tells which argument was translated first.
constexpr uint64_t kUnmapped = 0x7'0000'0000;

// Calls the registered functions directly, without a program or an interpreter. Guest addresses
// resolve through `memory` into the host buffers `ro`, `stack` and `input`, so a test writes
// arguments to a buffer, calls, and reads the result back from `stack`.
class SyscallTest : public RuntimeFixture, public ::testing::Test {
  protected:
    // The syscalls are registered with this context and charge its `remaining_compute`. Tests set
    // that field before a call and read it afterwards, so the object must outlive `registry`.
    BpfInvokeContext ctx = context(kProgram);
    bpf::SyscallRegistry registry;
    core::Bytes ro = core::Bytes(16384, 0);
    core::Bytes stack = core::Bytes(bpf::kStackSize, 0);
    core::Bytes input = core::Bytes(64, 0);
    std::optional<bpf::MemoryMapping> memory;
    // Needed only to fill the meter parameter of a syscall. It holds 0 units and calls still
    // succeed, because prices are taken from `ctx`.
    bpf::FixedMeter unused{0};

    void SetUp() override {
        register_syscalls(registry, ctx);
        ASSERT_EQ(registry.size(), 18u);
        remap();
    }
    // Builds the mapping over the buffers as they are now. It has to run again after a buffer is
    // resized, since resizing may move the bytes the regions refer to. The heap region has length
    // zero, so no heap address is usable.
    void remap() {
        std::vector<bpf::MemoryRegion> regions;
        regions.push_back(bpf::MemoryRegion::read_only(R, ro, "program"));
        regions.push_back(bpf::MemoryRegion::writable_region(W, stack, "stack"));
        regions.push_back(bpf::MemoryRegion::writable_region(bpf::kHeapStart, {}, "heap"));
        regions.push_back(bpf::MemoryRegion::writable_region(bpf::kInputStart, input, "input"));
        memory = *bpf::MemoryMapping::create(std::move(regions));
    }
    // Looks the syscall up by the hash of its name, as a call instruction in a program does. The
    // five values stand for r1 to r5, and the returned value is what r0 would get.
    bpf::VmResult<uint64_t> call(std::string_view name, std::array<uint64_t, 5> a) {
        auto idx = registry.find(bpf::name_key(name));
        EXPECT_TRUE(idx.has_value()) << name;
        return registry.at(*idx).fn(a, *memory, unused);
    }
    // Writes through the host buffer, so the read-only protection that guest code meets does not
    // apply. The range must lie inside `ro`; nothing checks it here.
    void put_ro(uint64_t addr, core::ByteView b) { std::memcpy(ro.data() + (addr - R), b.data(), b.size()); }
    void put_w(uint64_t addr, core::ByteView b) {
        std::memcpy(stack.data() + (addr - W), b.data(), b.size());
    }
    core::Bytes at_w(uint64_t addr, size_t n) {
        return core::Bytes(stack.begin() + static_cast<std::ptrdiff_t>(addr - W),
                           stack.begin() + static_cast<std::ptrdiff_t>(addr - W + n));
    }
    // Checks the kind of access and the address as well as the failure, which is how the tests pin
    // the order in which arguments are translated. The ASSERT leaves only this helper, not the
    // calling test.
    static void expect_fault(const bpf::VmResult<uint64_t>& r, AccessType access, uint64_t addr) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, VmErrorKind::AccessViolation) << r.error().debug();
        EXPECT_EQ(r.error().access, access) << r.error().debug();
        EXPECT_EQ(r.error().address, addr) << r.error().debug();
    }
};

// Pins both the position of each syscall in the registry and its key, the 32-bit Murmur3 hash of
// the name with seed 0. Compiled programs carry only the key, so a changed name or seed would
// break their calls.
TEST_F(SyscallTest, RegisteredUnderTheHashesOfTheirNames) {
    const char* names[] = {"sol_log_",
                           "sol_log_64_",
                           "sol_memcpy_",
                           "sol_memcmp_",
                           "sol_memset_",
                           "sol_sha256_",
                           "sol_keccak256_",
                           "sol_get_clock_sysvar",
                           "sol_get_rent_sysvar",
                           "sol_invoke_signed_c",
                           "sol_create_program_address",
                           "sol_try_find_program_address",
                           "sol_fhe_add_c",
                           "sol_fhe_mul_c",
                           "sol_fhe_bootstrap_c",
                           "sol_dkg_verify_share_c",
                           "sol_pre_reencrypt_c",
                           "sol_zk_view_key_verify_c"};
    for (uint32_t i = 0; i < 18; ++i) {
        EXPECT_EQ(registry.at(i).name, names[i]);
        EXPECT_EQ(registry.at(i).key, core::murmur3_32(std::string_view(names[i]), 0));
    }
}

// Text that is not valid UTF-8 does not fail the call: it is replaced by a fixed message, and the
// result is still 0.
TEST_F(SyscallTest, Log) {
    struct Case {
        core::Bytes text;
        std::string want;
    } cases[] = {
        {{'h', 'i'}, "[BPF Log] hi"},
        {{0xFF, 0xFE}, "[BPF Log] Invalid UTF-8"},
        {{'a', '\n', 'b'}, "[BPF Log] " + log::escape("a\nb")},  // no forged log lines
    };
    for (const auto& c : cases) {
        put_ro(R, c.text);
        log::Capture cap;
        EXPECT_EQ(call("sol_log_", {R, c.text.size(), 0, 0, 0}), 0u);
        auto recs = cap.records();
        // One call makes exactly one record, whatever the text holds. A line feed from the program
        // is escaped, so it cannot start a line that looks like a record of its own.
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].message, c.want);
        EXPECT_EQ(recs[0].target, "vorn_vm::bpf");
        EXPECT_EQ(recs[0].message.find('\n'), std::string::npos);
    }
    expect_fault(call("sol_log_", {kUnmapped, 1, 0, 0, 0}), AccessType::Load, kUnmapped);

    log::Capture cap;
    // The five arguments are values, not addresses, and are printed in lower-case hex without
    // leading zeros: 16 becomes 0x10.
    EXPECT_EQ(call("sol_log_64_", {0, 1, 0xab, 0xFFFFFFFFFFFFFFFF, 16}), 0u);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[BPF Log64] 0x0, 0x1, 0xab, 0xffffffffffffffff, 0x10"));
}

TEST_F(SyscallTest, MemoryHelpers) {
    // memcpy behaves as memmove, both directions.
    const core::Bytes src = {1, 2, 3, 4, 5, 6, 7, 8};
    put_w(W, src);
    // The ranges overlap by six bytes with the destination above the source. A byte loop running
    // upwards would copy the first 1 over everything; the expected result keeps the old source
    // bytes. The second call tests the opposite overlap.
    EXPECT_EQ(call("sol_memcpy_", {W + 1, W, 7, 0, 0}), 0u);
    EXPECT_EQ(at_w(W, 8), (core::Bytes{1, 1, 2, 3, 4, 5, 6, 7}));
    put_w(W, src);
    EXPECT_EQ(call("sol_memcpy_", {W, W + 1, 7, 0, 0}), 0u);
    EXPECT_EQ(at_w(W, 8), (core::Bytes{2, 3, 4, 5, 6, 7, 8, 8}));
    // Destination first, then source; a read-only destination is a store fault.
    expect_fault(call("sol_memcpy_", {R, kUnmapped, 4, 0, 0}), AccessType::Store, R);
    expect_fault(call("sol_memcpy_", {W, kUnmapped, 4, 0, 0}), AccessType::Load, kUnmapped);

    // memcmp: unsigned bytes, i32 result.
    put_ro(R, core::Bytes{'a', 'b', 'c'});
    put_ro(R + 8, core::Bytes{'a', 'b', 'd'});
    // 0xF0 against 'b' is 240 against 98, so the result is 1. Compared as signed bytes it would be
    // -1, and as a plain difference 142, so this row fixes both the signedness and the range of
    // the result.
    put_ro(R + 16, core::Bytes{'a', 0xF0, 'd'});
    struct Cmp {
        uint64_t x, y;
        int32_t want;
    } cmps[] = {{R, R + 8, -1}, {R + 8, R, 1}, {R, R, 0}, {R + 16, R, 1}};
    for (const auto& c : cmps) {
        // The comparison result goes to memory through the fourth argument, as four bytes. The
        // return value is 0 whichever operand is larger.
        EXPECT_EQ(call("sol_memcmp_", {c.x, c.y, 3, W + 100, 0}), 0u);
        int32_t got = 0;
        std::memcpy(&got, stack.data() + 100, 4);
        EXPECT_EQ(got, c.want);
    }
    // The three faults show the order: first operand, second operand, result. Each call leaves the
    // later arguments bad too, and only the earliest one is reported.
    expect_fault(call("sol_memcmp_", {kUnmapped, kUnmapped + 8, 3, R, 0}), AccessType::Load, kUnmapped);
    expect_fault(call("sol_memcmp_", {R, kUnmapped + 8, 3, R, 0}), AccessType::Load, kUnmapped + 8);
    expect_fault(call("sol_memcmp_", {R, R, 3, R, 0}), AccessType::Store, R);
    // Three bytes remain before the end of the stack and the result needs four. The fault reports
    // the start of the range, not the first byte outside it.
    expect_fault(call("sol_memcmp_", {R, R, 3, W + bpf::kStackSize - 3, 0}), AccessType::Store,
                 W + bpf::kStackSize - 3);

    // memset takes the low 8 bits.
    EXPECT_EQ(call("sol_memset_", {W + 200, 0x1AB, 3, 0, 0}), 0u);
    // One byte is read on each side of the three written, to catch a fill that starts early or
    // runs too long.
    EXPECT_EQ(at_w(W + 199, 5), (core::Bytes{0, 0xAB, 0xAB, 0xAB, 0}));
    expect_fault(call("sol_memset_", {R, 0, 1, 0, 0}), AccessType::Store, R);
}

// The expected digests come from the same hash functions the rest of the code uses, so the loop
// tests the passing of arguments and results. The fixed digest at the end checks the algorithm
// itself.
TEST_F(SyscallTest, Hashes) {
    const core::Bytes data = {'a', 'b', 'c'};
    put_ro(R, data);
    struct Case {
        const char* name;
        core::Hash32 want;
    } cases[] = {{"sol_sha256_", core::sha256(data)}, {"sol_keccak256_", core::keccak256(data)}};
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.name, {R, 3, W, 0, 0}), 0u);
        EXPECT_EQ(at_w(W, 32), core::Bytes(c.want.begin(), c.want.end())) << c.name;
        // The data range first, then the 32 bytes of the result.
        expect_fault(call(c.name, {kUnmapped, 3, R, 0, 0}), AccessType::Load, kUnmapped);
        expect_fault(call(c.name, {R, 3, R, 0, 0}), AccessType::Store, R);
        // Only 31 bytes are left for a 32-byte digest. The whole result range is translated as
        // one, so it is refused although its first byte is writable.
        expect_fault(call(c.name, {R, 3, W + bpf::kStackSize - 31, 0, 0}), AccessType::Store,
                     W + bpf::kStackSize - 31);
    }
    // Keccak-256 with its own padding: the digest of "" is c5d2...a470.
    EXPECT_EQ(call("sol_keccak256_", {R, 0, W, 0, 0}), 0u);
    EXPECT_EQ(at_w(W, 2), (core::Bytes{0xc5, 0xd2}));
}

TEST_F(SyscallTest, Sysvars) {
    EXPECT_EQ(call("sol_get_clock_sysvar", {W, 0, 0, 0, 0}), 0u);
    // The fields lie one after another without padding: 8 + 8 + 32 + 8 = 56 bytes. The slot,
    // leader and timestamp are the values that RuntimeFixture::context() sets.
    core::Bytes want = vm::test::cat(vm::test::u64_le(2500), vm::test::u64_le(2));
    want = vm::test::cat(want, bytes_of(leader));
    want = vm::test::cat(want, vm::test::u64_le(1'774'873'000));
    EXPECT_EQ(at_w(W, 56), want);
    // One byte short of the 56 that the clock needs.
    expect_fault(call("sol_get_clock_sysvar", {W + bpf::kStackSize - 55, 0, 0, 0, 0}), AccessType::Store,
                 W + bpf::kStackSize - 55);

    EXPECT_EQ(call("sol_get_rent_sysvar", {W + 64, 0, 0, 0, 0}), 0u);
    // Sixteen bytes: an integer of 10, then the bit pattern of the double 2.0, not the integer 2.
    EXPECT_EQ(at_w(W + 64, 16),
              vm::test::cat(vm::test::u64_le(10), vm::test::u64_le(std::bit_cast<uint64_t>(2.0))));
    expect_fault(call("sol_get_rent_sysvar", {R, 0, 0, 0, 0}), AccessType::Store, R);
}

// Tests the search and the direct derivation against each other and against hash_program_address.
// A derived address must not be a curve point, so that no Ed25519 key pair can belong to it.
TEST_F(SyscallTest, ProgramAddresses) {
    const core::Bytes seed = {'v', 'a', 'u', 'l', 't'};
    put_ro(R, seed);
    // A seed is passed as a 16-byte descriptor, its guest address followed by its length. Seeds
    // are therefore translated in two steps, first the descriptor array and then each seed.
    put_ro(R + 64, vm::test::cat(vm::test::u64_le(R), vm::test::u64_le(seed.size())));  // one descriptor
    put_ro(R + 128, bytes_of(kProgram));

    // Search from 255 down; the first bump off the curve wins, and the same seeds and bump give it.
    ASSERT_EQ(call("sol_try_find_program_address", {R + 64, 1, R + 128, W, W + 40}), 0u);
    // The bump pointer is W + 40, which leaves the 32 address bytes at W clear of it.
    const uint8_t bump = stack[40];
    core::Pubkey found{};
    std::memcpy(found.data(), stack.data(), 32);
    // Each bump above the returned one must give a curve point. Otherwise the search skipped a
    // valid candidate and would not return the first.
    for (int b = 255; b > bump; --b) {
        const core::Bytes bb = {static_cast<uint8_t>(b)};
        const core::ByteView seeds[] = {seed, bb};
        EXPECT_TRUE(is_curve_point(hash_program_address(seeds, kProgram)));
    }
    const core::Bytes bump_seed = {bump};
    const core::ByteView seeds[] = {seed, bump_seed};
    EXPECT_EQ(found, hash_program_address(seeds, kProgram));
    EXPECT_FALSE(is_curve_point(found));

    put_ro(R + 256, bump_seed);
    // Puts a second descriptor right behind the first, pointing at the bump byte. Seeds [seed,
    // bump] must now derive the address that the search found.
    put_ro(R + 64 + 16, vm::test::cat(vm::test::u64_le(R + 256), vm::test::u64_le(1)));
    EXPECT_EQ(call("sol_create_program_address", {R + 64, 2, R + 128, W + 100, 0}), 0u);
    EXPECT_EQ(at_w(W + 100, 32), bytes_of(found));

    // With no seeds the search is over [255], [254], ...
    ASSERT_EQ(call("sol_try_find_program_address", {R, 0, R + 128, W, W + 40}), 0u);
    const core::Bytes only = {stack[40]};
    const core::ByteView only_seeds[] = {only};
    EXPECT_EQ(at_w(W, 32), bytes_of(hash_program_address(only_seeds, kProgram)));

    // A curve point returns 1 and writes nothing: find a bump whose address is on the curve.
    for (int b = 255; b >= 0; --b) {
        const core::Bytes bb = {static_cast<uint8_t>(b)};
        const core::ByteView s[] = {seed, bb};
        if (!is_curve_point(hash_program_address(s, kProgram))) continue;
        // The second descriptor still points at R + 256, so replacing this byte is enough to
        // change the bump.
        put_ro(R + 256, bb);
        // Fills the result area with a pattern first; a result of zero bytes or a leftover address
        // could otherwise pass for an untouched buffer.
        std::fill(stack.begin(), stack.begin() + 200, 0xEE);
        EXPECT_EQ(call("sol_create_program_address", {R + 64, 2, R + 128, W + 100, 0}), 1u);
        EXPECT_EQ(at_w(W + 100, 32), core::Bytes(32, 0xEE));
        break;
    }

    // Order: descriptors, program id, result, (bump), then the seeds; a count overflowing 64 bits fails.
    expect_fault(call("sol_create_program_address", {kUnmapped, 1, kUnmapped + 8, R, 0}), AccessType::Load,
                 kUnmapped);
    expect_fault(call("sol_create_program_address", {R + 64, 1, kUnmapped + 8, R, 0}), AccessType::Load,
                 kUnmapped + 8);
    expect_fault(call("sol_create_program_address", {R + 64, 1, R + 128, R, 0}), AccessType::Store, R);
    expect_fault(call("sol_try_find_program_address", {R + 64, 1, R + 128, W, R}), AccessType::Store, R);
    // Now the descriptor itself is readable but the seed it names is not. With all other arguments
    // valid, the fault can only come from the seed.
    put_ro(R + 64, vm::test::cat(vm::test::u64_le(kUnmapped), vm::test::u64_le(1)));
    expect_fault(call("sol_try_find_program_address", {R + 64, 1, R + 128, W, W + 40}), AccessType::Load,
                 kUnmapped);
    // 2^60 descriptors of 16 bytes make 2^64 bytes, which wraps to 0 in 64 bits. Without an
    // overflow check the array would look empty and pass translation.
    EXPECT_FALSE(call("sol_create_program_address", {R + 64, uint64_t{1} << 60, R + 128, W, 0}));
}

// Makes a predictable ciphertext whose entries count up from `base`, reduced by the modulus. A
// different `base` gives different content, and a smaller `n` keeps the key in the keyed test
// short.
core::LweCiphertext ciphertext(int64_t base, size_t n = crypto::fhe::LWE_N) {
    core::LweCiphertext c;
    for (size_t i = 0; i < n; ++i) c.a.push_back((base + static_cast<int64_t>(i)) % crypto::fhe::LWE_MODULUS);
    c.b = base * 3;
    c.noise = 1;
    return c;
}

// Pins the order of work: the price is compared with the budget and taken first, then the
// arguments are read. A call that fails later has still paid, as 6000 - 5000 = 1000 in the cases
// shows.
TEST_F(SyscallTest, FheAddPriceAndResult) {
    const auto x = ciphertext(5), y = ciphertext(9);
    const core::Bytes xe = crypto::fhe::encode_lwe_ciphertext(x), ye = crypto::fhe::encode_lwe_ciphertext(y);
    ASSERT_EQ(xe.size(), 4116u);
    put_ro(R, xe);
    // 4200 lies beyond the 4116 bytes of the first ciphertext, so the two do not overlap.
    put_ro(R + 4200, ye);
    const auto want = crypto::fhe::encode_lwe_ciphertext(*crypto::fhe::lwe_add(x, y));
    struct Case {
        const char* name;
        uint64_t units;
        std::array<uint64_t, 5> args;
        // Without a value the call must fail. On success it is the length of the encoded result,
        // which the program gets in r0.
        std::optional<uint64_t> result;
        uint64_t left;
    } cases[] = {
        {"exact price", 5000, {R, xe.size(), R + 4200, ye.size(), W}, 4116, 0},
        {"price - 1", 4999, {R, xe.size(), R + 4200, ye.size(), W}, std::nullopt, 4999},
        {"result room 4,115 bytes: paid",
         6000,
         {R, xe.size(), R + 4200, ye.size(), W + bpf::kStackSize - 4115},
         std::nullopt,
         1000},
        {"result room 4,116 bytes",
         6000,
         {R, xe.size(), R + 4200, ye.size(), W + bpf::kStackSize - 4116},
         4116,
         1000},
        {"short first ciphertext: paid", 6000, {R, 100, R + 4200, ye.size(), W}, std::nullopt, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because the calls draw on the same context.
        ctx.remaining_compute = c.units;
        auto r = call("sol_fhe_add_c", c.args);
        EXPECT_EQ(ctx.remaining_compute, c.left);
        if (c.result) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(*r, *c.result);
            EXPECT_EQ(at_w(c.args[4], want.size()), want);
        } else {
            EXPECT_FALSE(r);
        }
    }
    ctx.remaining_compute = 4999;
    auto r = call("sol_fhe_add_c", {R, xe.size(), R + 4200, ye.size(), W});
    ASSERT_FALSE(r);
    // Running out of units is reported as a store violation at address 0 with length 0; the text
    // is what tells it apart from a real memory fault.
    EXPECT_EQ(r.error(),
              bpf::VmError::access_violation(AccessType::Store, 0, 0, "Out of gas in FHE Add syscall"));
    ctx.remaining_compute = 6000;
    r = call("sol_fhe_add_c", {R, 100, R + 4200, ye.size(), W});
    EXPECT_EQ(r.error().text, "io error: unexpected end of file");
}

// Applies one rule to the six priced syscalls. The unmapped arguments reveal how far a call got:
// below the price the out-of-units error must win, and at the price the first argument faults
// after payment.
TEST_F(SyscallTest, PricedSyscallsRefuseBelowTheirPriceAndKeepItAfterLaterFailure) {
    struct Case {
        SyscallPrice price;
    } cases[] = {{kFheAddPrice},    {kFheMulPrice},       {kFheBootstrapPrice},
                 {kDkgVerifyPrice}, {kPreReencryptPrice}, {kViewKeyPrice}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.price.name);
        // Below the price: the out-of-units fault, nothing paid, no argument read.
        ctx.remaining_compute = c.price.units - 1;
        auto r = call(c.price.name, {kUnmapped, 8, kUnmapped, 8, kUnmapped});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  bpf::VmError::access_violation(AccessType::Store, 0, 0, std::string(c.price.out_of_units)));
        EXPECT_EQ(ctx.remaining_compute, c.price.units - 1);
        // At the price: paid, then the first (unmapped) argument fails.
        ctx.remaining_compute = c.price.units + 7;
        r = call(c.price.name, {kUnmapped, 8, kUnmapped, 8, kUnmapped});
        expect_fault(r, AccessType::Load, kUnmapped);
        EXPECT_EQ(ctx.remaining_compute, 7u);
    }
}

// Compares each keyed syscall with a direct call of the library function on the same inputs. If
// that function returns an error, the syscall must fail with the same message.
TEST_F(SyscallTest, FheKeyedOperations) {
    const auto x = ciphertext(3), y = ciphertext(4);
    std::vector<core::LweCiphertext> key;
    for (size_t i = 0; i < crypto::fhe::LWE_N; ++i) key.push_back(ciphertext(static_cast<int64_t>(i % 7), 8));
    const core::Bytes xe = crypto::fhe::encode_lwe_ciphertext(x), ye = crypto::fhe::encode_lwe_ciphertext(y);
    const core::Bytes ke = crypto::fhe::encode_lwe_ciphertext_seq(key);
    // Resizing may move the buffer, so the mapping is stale until remap() runs below. The extra
    // 512 bytes hold the argument block.
    ro.resize(xe.size() + ye.size() + ke.size() + 512);
    const uint64_t xa = R, ya = R + xe.size(), ka = ya + ye.size(), block = ka + ke.size();
    put_ro(xa, xe);
    put_ro(ya, ye);
    put_ro(ka, ke);
    core::Bytes args;
    // Seven words, more than the five argument registers can carry. The multiplication therefore
    // takes the address of this block, with the result address W as its last word.
    for (uint64_t v : {xa, uint64_t{xe.size()}, ya, uint64_t{ye.size()}, ka, uint64_t{ke.size()}, W})
        args = vm::test::cat(args, vm::test::u64_le(v));
    put_ro(block, args);
    remap();

    struct Case {
        const char* name;
        std::array<uint64_t, 5> a;
        Result<core::LweCiphertext> want;
    } cases[] = {
        {"sol_fhe_mul_c", {block, 0, 0, 0, 0}, crypto::fhe::lwe_mul(x, y, {key})},
        {"sol_fhe_bootstrap_c", {xa, xe.size(), ka, ke.size(), W}, crypto::fhe::lwe_bootstrap(x, {key})},
        {"sol_pre_reencrypt_c", {xa, xe.size(), ka, ke.size(), W}, crypto::fhe::lwe_reencrypt(x, {key})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.remaining_compute = 1'000'000;
        auto r = call(c.name, c.a);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().debug();
            const auto enc = crypto::fhe::encode_lwe_ciphertext(*c.want);
            EXPECT_EQ(*r, enc.size());
            EXPECT_EQ(at_w(W, enc.size()), enc);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.want.error().message);
        }
    }
    // A key with too few entries is the operation's own error, after the price.
    ctx.remaining_compute = 150'000;
    // Passes the first ciphertext as the key too. Its memory is readable, so the failure is a
    // SyscallError and not an access violation, and the 150,000 units are spent.
    auto r = call("sol_fhe_bootstrap_c", {xa, xe.size(), xa, xe.size(), W});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VmErrorKind::SyscallError);
    EXPECT_EQ(ctx.remaining_compute, 0u);
}

TEST_F(SyscallTest, DkgVerifyShare) {
    auto share_bytes = [](uint32_t recipient, uint8_t scalar) {
        core::DkgShare s{1, recipient, core::Bytes(32, 0)};
        s.share[0] = scalar;
        return core::encode_to_bytes(s);
    };
    // A single commitment to the generator describes the constant polynomial f(x) = 1. The right
    // share is thus 1 for recipient 3, and 2 must fail.
    const auto g = crypto::bls::G1Affine::generator().compress();
    const core::Bytes commitments =
        core::encode_to_bytes(core::DkgCommitments{{core::Bytes(g.begin(), g.end())}});
    put_ro(R + 512, commitments);
    struct Case {
        const char* name;
        core::Bytes share;
        uint8_t want;
    } cases[] = {
        {"f(x) = 1 at x = 3", share_bytes(3, 1), 1},
        {"wrong share", share_bytes(3, 2), 0},
        {"recipient 0 is an error: 0", share_bytes(0, 1), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_ro(R, c.share);
        // Neither verdict equals 0xEE, so a verdict of 0 is shown to have been written.
        stack[0] = 0xEE;
        ctx.remaining_compute = 30'000;
        // The verdict goes to the byte at W; the return value is 0 for a bad share as well. A
        // program has to read the byte, not r0.
        EXPECT_EQ(call("sol_dkg_verify_share_c", {R, c.share.size(), R + 512, commitments.size(), W}), 0u);
        EXPECT_EQ(stack[0], c.want);
        EXPECT_EQ(ctx.remaining_compute, 0u);
    }
    ctx.remaining_compute = 30'000;
    // Five bytes cannot be decoded as a share. That is a fault which stops the program, unlike a
    // share that decodes but does not verify.
    EXPECT_FALSE(call("sol_dkg_verify_share_c", {R, 5, R + 512, commitments.size(), W}));
    ctx.remaining_compute = 30'000;
    expect_fault(call("sol_dkg_verify_share_c", {R, 48, R + 512, commitments.size(), R}), AccessType::Store,
                 R);
}

// The proof argument is a length-prefixed byte string followed by a 64-bit input, and the
// installed check receives the two parts separately.
TEST_F(SyscallTest, ViewKeyVerify) {
    core::Writer w;
    w.bytes(core::Bytes(192, 1));
    w.u64(42);
    const core::Bytes proof = w.take();
    const core::Bytes ct = crypto::fhe::encode_lwe_ciphertext(ciphertext(1));
    put_ro(R, proof);
    put_ro(R + 512, ct);
    struct Case {
        ViewKeyProofCheck check;
        uint8_t want;
    } cases[] = {
        {nullptr, 0},
        {[](core::ByteView p, uint64_t in) { return p.size() == 192 && in == 42; }, 1},
        {[](core::ByteView, uint64_t) { return false; }, 0},
    };
    for (const auto& c : cases) {
        // The check is installed outside the fixture and outlives this test, hence the reset to
        // null at the end. With none installed the verdict is 0, so proofs are refused by default.
        install_view_key_proof_check(c.check);
        ctx.remaining_compute = 100'000;
        stack[0] = 0xEE;
        EXPECT_EQ(call("sol_zk_view_key_verify_c", {R, proof.size(), R + 512, ct.size(), W}), 0u);
        EXPECT_EQ(stack[0], c.want);
    }
    // The ciphertext takes no part in the check but must decode.
    ctx.remaining_compute = 100'000;
    // Ten bytes are too few for a ciphertext, and the call fails after the price is paid.
    EXPECT_FALSE(call("sol_zk_view_key_verify_c", {R, proof.size(), R + 512, 10, W}));
    EXPECT_EQ(ctx.remaining_compute, 0u);
    install_view_key_proof_check(nullptr);
}

// Takes the path through the interpreter, which the direct calls above leave out, and shows that
// instructions and syscall prices draw on one budget.
TEST_F(SyscallTest, PriceLowersTheProgramsOwnBudget) {
    // Through a run: an FHE add with too few units stops the program with the out-of-units text.
    Program p;
    // The run gets 5000 units, exactly the price of the add, but loading the five registers
    // already uses some of them. The zero addresses are not reached, because the price is checked
    // first.
    call_syscall(p, "sol_fhe_add_c", {0, 0, 0, 0, 0});
    exit_ok(p);
    deploy(kProgram, p);
    auto st = run(kProgram, {}, {}, {}, 5000);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("region: \"Out of gas in FHE Add syscall\""), std::string::npos)
        << st.error().message;
}

}  // namespace
}  // namespace vorn::vm::bpf_runtime::test
