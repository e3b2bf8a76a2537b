/* Internal calls: a recursive global function, a static helper reading a read-only table, and a
 * recursion whose depth comes from the input, each with its own stack frame. */
#include "vorn_bpf.h"

static const u64 table[8] = {3, 1, 4, 1, 5, 9, 2, 6};
const char greeting[] = "hello from calls";

NOINLINE u64 fib(u64 n) {
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

static NOINLINE u64 weigh(u64 x) {
    u64 s = 0;
    for (u64 i = 0; i < 8; i++) s += table[(x + i) & 7] * (i + 1);
    return s;
}

NOINLINE u64 descend(u64 n) {
    volatile u64 frame[16];
    frame[n & 15] = n;
    if (n == 0) return 0;
    return 1 + descend(n - 1) + frame[n & 15] - n;
}

u64 entrypoint(u8* input) {
    sol_log_(greeting, sizeof(greeting) - 1);
    u64 n = input[0];
    u64 depth = input[1];
    return fib(n) * 1000000 + weigh(n) * 1000 + descend(depth);
}
