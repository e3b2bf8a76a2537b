/* Freestanding helpers for the test programs: fixed-width types and the syscalls they use. */
#pragma once

typedef __UINT8_TYPE__ u8;
typedef __UINT32_TYPE__ u32;
typedef __UINT64_TYPE__ u64;

#define NOINLINE __attribute__((noinline))

extern void sol_log_(const char* text, u64 len);
extern void sol_log_64_(u64 a, u64 b, u64 c, u64 d, u64 e);
extern void sol_memcpy_(void* dst, const void* src, u64 len);
