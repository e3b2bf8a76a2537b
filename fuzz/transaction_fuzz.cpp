// Transactions from peers and HTTP clients: decoding must never crash, and whatever decodes must
// re-encode to exactly the bytes it was read from (the encoding has one form per value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/records.h"
#include "core/signatures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorn::core;
    const ByteView input(data, size);
    Reader r(input);
    auto tx = decode_transaction(r);
    if (!tx) return 0;
    const Bytes again = encode_to_bytes(*tx);
    if (again != Bytes(input.begin(), input.begin() + static_cast<ptrdiff_t>(r.position()))) std::abort();
    Reader r2(again);
    auto tx2 = decode_transaction(r2);
    if (!tx2 || *tx2 != *tx || !r2.at_end()) std::abort();
    (void)transaction_message_bytes(*tx);
    (void)signer_set(*tx);
    (void)verify_transaction_signatures(*tx);
    return 0;
}
