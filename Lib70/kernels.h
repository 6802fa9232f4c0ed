// The byte loops behind translate_buffer, translate_copy and count_high_bytes, one set per
// instruction set. The scalar set is the reference every other one is tested
// against; the library picks the best set the CPU can run on first use.
#pragma once

#include <cstddef>
#include <cstdint>

struct byte_kernel {
    const char* name;
    bool (*supported)();
    // Replaces each byte b of bytes[0, count) by table[b].
    void (*translate)(unsigned char* bytes, std::size_t count, const unsigned char* table);
    // Writes table[from[i]] to to[i] for i in [0, count); the two ranges do
    // not overlap. Reads and writes no byte outside them.
    void (*translate_copy)(unsigned char* to, const unsigned char* from, std::size_t count,
                           const unsigned char* table);
    // Number of bytes above 0x7F in bytes[0, count).
    std::uint32_t (*count_high)(const unsigned char* bytes, std::size_t count);
};

extern const byte_kernel scalar_kernel;
#if defined(__x86_64__) || defined(__i386__)
extern const byte_kernel avx2_kernel;
extern const byte_kernel avx512vbmi_kernel;
#endif
#if defined(__aarch64__)
extern const byte_kernel neon_kernel;
#endif
