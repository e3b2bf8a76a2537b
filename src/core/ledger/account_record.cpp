/*
 * Turns account versions into stored byte records and back. Writing encodes the header with
 * checksum 0, sums its first 97 bytes and the data, patches the sum into the last 8 header bytes,
 * then copies out header, data and padding. Reading checks the sizes, the key and the sum before
 * it copies anything into an Account. The functions share no state, but encoder, decoder and the
 * code that picks single header bytes by offset must agree on the layout.
 */
#include "core/ledger/account_record.h"

#include <fmt/format.h>

#include <cstring>

namespace vorn::core::ledger {
namespace {

void put_u64(uint8_t* p, uint64_t v) {
    // The low byte goes first whatever the host's byte order, and byte stores need no alignment,
    // which offsets 49, 89 and 97 lack: 0x0102 is stored as 02 01 and six zeros.
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t checksum_update(uint64_t h, ByteView bytes) {
    // Rotating before each add makes the sum depend on byte order. The running value is returned,
    // so a second call continues the sum as if both ranges were one.
    for (uint8_t b : bytes) h = ((h << 5) | (h >> 59)) + b;
    return h;
}

constexpr uint64_t kChecksumSeed = 0x123456789ABCDEF0ull;

}  // namespace

HeaderBytes encode_account_header(const AccountHeader& h) {
    HeaderBytes out{};
    put_u64(out.data() + 0, h.lamports);
    put_u64(out.data() + 8, h.data_len);
    std::memcpy(out.data() + 16, h.owner.data(), 32);
    out[48] = h.executable ? 1 : 0;
    put_u64(out.data() + 49, h.rent_epoch);
    std::memcpy(out.data() + 57, h.pubkey.data(), 32);
    put_u64(out.data() + 89, h.nonce);
    put_u64(out.data() + 97, h.checksum);
    return out;
}

Result<AccountHeader> decode_account_header(ByteView bytes) {
    // The reader moves forward through the bytes, so these reads must keep the field order of
    // encode_account_header.
    Reader r(bytes);
    AccountHeader h;
    h.lamports = VORN_TRY(r.u64());
    h.data_len = VORN_TRY(r.u64());
    h.owner = VORN_TRY(r.array<32>());
    h.executable = VORN_TRY(r.boolean());
    h.rent_epoch = VORN_TRY(r.u64());
    h.pubkey = VORN_TRY(r.array<32>());
    h.nonce = VORN_TRY(r.u64());
    h.checksum = VORN_TRY(r.u64());
    return h;
}

AccountHeader header_for(const Pubkey& key, const Account& a) {
    AccountHeader h;
    h.lamports = a.lamports;
    h.data_len = a.data.size();
    h.owner = a.owner;
    h.executable = a.executable;
    h.rent_epoch = a.rent_epoch;
    h.pubkey = key;
    h.nonce = a.nonce;
    return h;
}

uint64_t record_stride(uint64_t data_len) {
    uint64_t out;
    // A data_len of 10 gives 8 + 112 = 120 for 115 used bytes; 7 gives 112, which is exactly full.
    if (__builtin_add_overflow(data_len & ~uint64_t{7}, uint64_t{112}, &out)) return UINT64_MAX;
    return out;
}

uint64_t record_checksum(ByteView header_first_97, ByteView data) {
    return checksum_update(checksum_update(kChecksumSeed, header_first_97), data);
}

std::string decimal_byte_list(ByteView bytes) {
    return fmt::format("[{}]", fmt::join(bytes, ", "));
}

Result<Account> parse_account_record(ByteView bytes, const Pubkey& expected) {
    if (bytes.size() < RECORD_HEADER_SIZE) return fail("Slice too small for header");
    auto h = VORN_TRY(decode_account_header(bytes.first(RECORD_HEADER_SIZE)));
    if (h.pubkey != expected) {
        return fail(fmt::format("Pubkey mismatch: expected {}, got {}", decimal_byte_list(expected),
                                decimal_byte_list(h.pubkey)));
    }
    // The size is at least 105 here, so the subtraction cannot wrap, while 105 plus a huge
    // data_len could.
    if (h.data_len > bytes.size() - RECORD_HEADER_SIZE) return fail("Slice too small for data");
    ByteView data = bytes.subspan(RECORD_HEADER_SIZE, h.data_len);
    // The checksum field occupies the last 8 header bytes, so the sum over the first 97 bytes
    // equals the sum over the header encoded with a zero checksum.
    if (record_checksum(bytes.first(kChecksumOffset), data) != h.checksum) return fail("Checksum mismatch");
    return account_from_record(h, data);
}

Account account_from_record(const AccountHeader& h, ByteView data) {
    Account a;
    a.lamports = h.lamports;
    a.data.assign(data.begin(), data.end());
    a.owner = h.owner;
    a.executable = h.executable;
    a.rent_epoch = h.rent_epoch;
    a.nonce = h.nonce;
    return a;
}

void write_account_record(uint8_t* out, const Pubkey& key, const Account& account) {
    auto header = encode_account_header(header_for(key, account));
    uint64_t sum = record_checksum(ByteView(header).first(kChecksumOffset), account.data);
    // The sum leaves out these 8 bytes, so storing it does not change what it covers.
    put_u64(header.data() + kChecksumOffset, sum);
    std::memcpy(out, header.data(), RECORD_HEADER_SIZE);
    if (!account.data.empty())
        std::memcpy(out + RECORD_HEADER_SIZE, account.data.data(), account.data.size());
    uint64_t stride = record_stride(account.data.size());
    size_t used = RECORD_HEADER_SIZE + account.data.size();
    std::memset(out + used, 0, stride - used);
}

}  // namespace vorn::core::ledger
