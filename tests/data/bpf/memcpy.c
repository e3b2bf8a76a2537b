/* Memory traffic: input is a length (u64, at most 128) and that many bytes, followed by room for
 * as many more. The program reverses the bytes through a stack buffer, copies them back and forth
 * with byte loops, struct copies and sol_memcpy_, writes the reversed bytes after the data and
 * returns an FNV-1a hash of data and copy. */
#include "vorn_bpf.h"

struct block {
    u64 w[8];
};

static NOINLINE void copy_bytes(volatile u8* dst, const volatile u8* src, u64 n) {
    for (u64 i = 0; i < n; i++) dst[i] = src[i];
}

static NOINLINE void copy_blocks(struct block* dst, const struct block* src, u64 n) {
    for (u64 i = 0; i < n; i++) dst[i] = src[i];
}

u64 entrypoint(u8* input) {
    u64 len = *(u64*)input;
    if (len > 128) return 1;
    u8* data = input + 8;
    struct block buf[2];
    struct block spare[2];
    u8* b = (u8*)buf;
    copy_bytes(b, data, len);
    for (u64 i = 0; i < len / 2; i++) {
        u8 t = b[i];
        b[i] = b[len - 1 - i];
        b[len - 1 - i] = t;
    }
    for (int round = 0; round < 16; round++) {
        copy_blocks(spare, buf, 2);
        sol_memcpy_(data + len, spare, len);
        copy_bytes(b, data + len, len);
    }
    u64 h = 0xcbf29ce484222325ull;
    for (u64 i = 0; i < 2 * len; i++) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}
