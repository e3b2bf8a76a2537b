// Frames and peer messages from hostile bytes: the stream is fed to the frame reader in chunks
// (the first input byte picks their size), every complete payload is decoded, and every decoded
// message must re-encode to exactly the bytes it was read from (the encoding is canonical) and
// copy faithfully. The whole input is also decoded as one payload.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "p2p/message.h"

using namespace vorn::p2p;

namespace {

void check_payload(ByteView payload) {
    auto m = decode_network_message(payload);
    if (!m) return;
    const Bytes again = encode_network_message(*m);
    if (again.size() > payload.size() || std::memcmp(again.data(), payload.data(), again.size()) != 0)
        __builtin_trap();
    if (encode_network_message(network_message_clone(*m)) != again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;
    check_payload(ByteView(data, size));

    FrameReader frames;
    size_t fed = 0;
    for (;;) {
        auto next = frames.next();
        if (!next) break;  // a declared length over the limit ends the stream
        if (*next) {
            if ((*next)->size() > kMaxFrameLength) __builtin_trap();
            check_payload(**next);
            continue;
        }
        if (fed == size) {
            (void)frames.finish();
            break;
        }
        auto room = frames.prepare();
        if (room.empty()) __builtin_trap();
        const size_t n = std::min({room.size(), chunk, size - fed});
        std::memcpy(room.data(), data + fed, n);
        frames.commit(n);
        fed += n;
        // The buffer never holds much more than what arrived (plus its first 8 KiB).
        if (frames.capacity() > 2 * fed + 2 * FrameReader::kInitialCapacity) __builtin_trap();
    }
    return 0;
}
