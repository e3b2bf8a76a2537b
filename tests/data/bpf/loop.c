/* An arithmetic loop: input is the iteration count (u64); the result goes to r0 and input[8..16]. */
#include "vorn_bpf.h"

u64 entrypoint(u8* input) {
    u64 n = *(u64*)input;
    u64 x = 0x9E3779B97F4A7C15ull;
    u64 acc = 0;
    for (u64 i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        acc += x * (i | 1);
    }
    *(u64*)(input + 8) = acc;
    sol_log_64_(n, acc, 0, 0, 0);
    return acc;
}
