/*
 * Converts token mints and token holdings to and from fixed-size records. Position alone
 * identifies a field, so encoder and decoder have to change together, along with the size constant
 * and any stored data.
 */
#include "state/token_records.h"

namespace vorn::state {

core::Bytes encode_token_mint(const TokenMint& m) {
    core::Writer w(TOKEN_MINT_SIZE);
    w.raw(m.mint);
    w.raw(m.mint_authority);
    w.raw(m.freeze_authority);
    w.u64(m.supply);
    w.u8(m.decimals);
    w.raw(m.descriptor);
    // Written at full width without a length: a 3-letter symbol is followed by 13 zero bytes,
    // which decoding keeps.
    w.raw(m.symbol);
    w.boolean(m.is_initialized);
    w.u64(m.registered_slot);
    return w.take();
}

Result<TokenMint> decode_token_mint(core::ByteView data) {
    core::Reader r(data);
    TokenMint m;
    m.mint = VORN_TRY(r.array<32>());
    m.mint_authority = VORN_TRY(r.array<32>());
    m.freeze_authority = VORN_TRY(r.array<32>());
    m.supply = VORN_TRY(r.u64());
    m.decimals = VORN_TRY(r.u8());
    m.descriptor = VORN_TRY(r.array<32>());
    m.symbol = VORN_TRY(r.array<16>());
    m.is_initialized = VORN_TRY(r.boolean());
    m.registered_slot = VORN_TRY(r.u64());
    return m;
}

core::Bytes encode_token_account(const TokenAccount& a) {
    core::Writer w(TOKEN_ACCOUNT_SIZE);
    w.raw(a.mint);
    w.raw(a.owner);
    // Must stay at offset 64 (32 for the mint + 32 for the owner), because the CPI token transfer
    // reads the balance there directly.
    w.u64(a.amount);
    // An absent delegate still takes its 32 zero bytes, which keeps the later offsets fixed.
    w.raw(a.delegate);
    w.u64(a.delegated_amount);
    w.boolean(a.frozen);
    w.u64(a.created_slot);
    return w.take();
}

Result<TokenAccount> decode_token_account(core::ByteView data) {
    core::Reader r(data);
    TokenAccount a;
    a.mint = VORN_TRY(r.array<32>());
    a.owner = VORN_TRY(r.array<32>());
    a.amount = VORN_TRY(r.u64());
    a.delegate = VORN_TRY(r.array<32>());
    a.delegated_amount = VORN_TRY(r.u64());
    a.frozen = VORN_TRY(r.boolean());
    a.created_slot = VORN_TRY(r.u64());
    return a;
}

}  // namespace vorn::state
