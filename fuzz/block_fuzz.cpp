// Blocks from peers: decoding must never crash, and whatever decodes must re-encode to exactly
// the bytes it was read from (the encoding has one form per value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorn::core;
    const ByteView input(data, size);
    Reader r(input);
    auto block = decode_block(r);
    if (!block) return 0;
    const Bytes again = encode_to_bytes(*block);
    if (again != Bytes(input.begin(), input.begin() + static_cast<ptrdiff_t>(r.position()))) std::abort();
    Reader r2(again);
    auto block2 = decode_block(r2);
    if (!block2 || *block2 != *block || !r2.at_end()) std::abort();
    return 0;
}
