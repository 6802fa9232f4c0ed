// The byte loops behind translate_buffer, translate_copy, find_all_bytes,
// count_high_bytes and count_equal_bytes, one set per
// instruction set. The scalar set is the reference every other one is tested
// against; the library picks the best set the CPU can run on first use.
#pragma once

#include <cstddef>
#include <cstdint>

// count bytes translated from `from` to `to`. The destination overlaps
// neither its own source nor any other piece's source or destination.
struct translation_piece {
    unsigned char* to;
    const unsigned char* from;
    std::size_t count;
};

struct byte_kernel {
    const char* name;
    bool (*supported)();
    // Replaces each byte b of bytes[0, count) by table[b].
    void (*translate)(unsigned char* bytes, std::size_t count, const unsigned char* table);
    // For each piece, writes table[from[i]] to to[i] for i in [0, count).
    // Reads and writes no byte outside the pieces. Many short pieces (record
    // data) share one loading of the table.
    void (*translate_pieces)(const translation_piece* pieces, std::size_t count,
                             const unsigned char* table);
    // Writes the offset of each byte equal to value in bytes[0, count), in
    // order, to offsets and returns their number; count is at most 65536,
    // offsets has room for count entries.
    std::size_t (*find_all)(const unsigned char* bytes, std::size_t count, unsigned char value,
                            std::uint16_t* offsets);
    // Number of bytes above 0x7F in bytes[0, count).
    std::uint32_t (*count_high)(const unsigned char* bytes, std::size_t count);
    // Number of bytes equal to value in bytes[0, count).
    std::size_t (*count_equal)(const unsigned char* bytes, std::size_t count, unsigned char value);
};

extern const byte_kernel scalar_kernel;
#if defined(__x86_64__) || defined(__i386__)
extern const byte_kernel avx2_kernel;
extern const byte_kernel avx512vbmi_kernel;
#endif
#if defined(__aarch64__)
extern const byte_kernel neon_kernel;
#endif
