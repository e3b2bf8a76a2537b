/* A deployed program over two accounts A and B that it owns, A with at least 32 data bytes.
 * Instruction data: u64 amount, then any bytes. It logs, writes SHA-256 of the instruction data
 * into A's data and moves the amount of lamports from A to B. Exit codes 1..5 name the check that
 * failed. */
#include "vorn_bpf.h"

extern u64 sol_sha256_(const u8* data, u64 len, u8* out);

static u64 entry_size(const u8* entry) {
    u64 len = *(const u64*)(entry + 80);
    return 88 + len + (8 - len % 8) % 8 + 8;
}

u64 entrypoint(u8* input) {
    if (*(u64*)input != 2) return 1;
    u8* a = input + 8;
    if (a[0] != 0xFF) return 2;
    u8* b = a + entry_size(a);
    if (b[0] != 0xFF) return 3;
    u8* tail = b + entry_size(b);
    u64 data_len = *(u64*)tail;
    u8* data = tail + 8;
    if (data_len < 8 || *(u64*)(a + 80) < 32) return 4;
    u64 amount = *(u64*)data;
    static const char text[] = "moving lamports";
    sol_log_(text, sizeof text - 1);
    sol_sha256_(data, data_len, a + 88);
    u64* from = (u64*)(a + 72);
    u64* to = (u64*)(b + 72);
    if (*from < amount) return 5;
    *from -= amount;
    *to += amount;
    sol_log_64_(amount, *from, *to, 0, 0);
    return 0;
}
