// AArch64 kernels: NEON is part of the baseline there, so no check is needed.
#if defined(__aarch64__)

#include "kernels.h"

#include <arm_neon.h>

namespace {

bool neon_supported()
{
    return true;
}

struct table_registers {
    uint8x16x4_t quarter[4];
};

// tbl gives zero for an index past its 64 bytes and tbx leaves the lane as
// it was, so four look-ups with the index moved down by 64 each time cover
// the whole table.
inline uint8x16_t translate_16(uint8x16_t bytes, const table_registers& table)
{
    const uint8x16_t step = vdupq_n_u8(64);
    uint8x16_t result = vqtbl4q_u8(table.quarter[0], bytes);
    bytes = vsubq_u8(bytes, step);
    result = vqtbx4q_u8(result, table.quarter[1], bytes);
    bytes = vsubq_u8(bytes, step);
    result = vqtbx4q_u8(result, table.quarter[2], bytes);
    bytes = vsubq_u8(bytes, step);
    return vqtbx4q_u8(result, table.quarter[3], bytes);
}

table_registers load_table(const unsigned char* table)
{
    table_registers registers;
    for (int i = 0; i < 4; ++i)
        registers.quarter[i] = vld1q_u8_x4(table + 64 * i);
    return registers;
}

// Translates the whole 16-byte vectors of from[0, count) to `to` (which may
// be from itself: each vector is loaded before it is stored); returns how
// many bytes that is.
inline std::size_t translate_vectors(unsigned char* to, const unsigned char* from,
                                     std::size_t count, const table_registers& registers)
{
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        uint8x16x4_t v = vld1q_u8_x4(from + i);
        v.val[0] = translate_16(v.val[0], registers);
        v.val[1] = translate_16(v.val[1], registers);
        v.val[2] = translate_16(v.val[2], registers);
        v.val[3] = translate_16(v.val[3], registers);
        vst1q_u8_x4(to + i, v);
    }
    for (; i + 16 <= count; i += 16)
        vst1q_u8(to + i, translate_16(vld1q_u8(from + i), registers));
    return i;
}

void translate_neon(unsigned char* bytes, std::size_t count, const unsigned char* table)
{
    const std::size_t i = translate_vectors(bytes, bytes, count, load_table(table));
    scalar_kernel.translate(bytes + i, count - i, table); // the tail
}

// The source is left as it was, so a last vector that overlaps the one before
// it translates its bytes again to the same values.
inline void translate_piece_neon(unsigned char* to, const unsigned char* from, std::size_t count,
                                 const table_registers& registers, const unsigned char* table)
{
    if (count < 16) {
        for (std::size_t i = 0; i < count; ++i)
            to[i] = table[from[i]];
        return;
    }
    if (translate_vectors(to, from, count, registers) < count)
        vst1q_u8(to + count - 16, translate_16(vld1q_u8(from + count - 16), registers));
}

void translate_pieces_neon(const translation_piece* pieces, std::size_t count,
                           const unsigned char* table)
{
    const table_registers registers = load_table(table);
    for (std::size_t p = 0; p < count; ++p)
        translate_piece_neon(pieces[p].to, pieces[p].from, pieces[p].count, registers, table);
}

// A compare gives 0xFF per matching byte; narrowing each 16-bit pair by a
// shift of 4 leaves 4 bits per byte in a 64-bit mask.
std::size_t find_all_neon(const unsigned char* bytes, std::size_t count, unsigned char value,
                          std::uint16_t* offsets)
{
    const uint8x16_t wanted = vdupq_n_u8(value);
    std::size_t found = 0;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const uint8x16_t equal = vceqq_u8(vld1q_u8(bytes + i), wanted);
        std::uint64_t mask =
            vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(equal), 4)), 0);
        mask &= 0x1111111111111111; // one bit per byte
        while (mask != 0) {
            offsets[found++] =
                static_cast<std::uint16_t>(i + static_cast<unsigned>(__builtin_ctzll(mask)) / 4);
            mask &= mask - 1;
        }
    }
    for (; i < count; ++i) // the tail
        if (bytes[i] == value)
            offsets[found++] = static_cast<std::uint16_t>(i);
    return found;
}

// The sum over the whole vectors of bytes[0, count) of what count_vector
// gives each (0 or 1 per byte lane); the bytes after the last whole vector
// are left to the caller. Each byte lane counts up to 255 before it is
// summed up.
template <typename Count>
std::uint64_t count_vectors(const unsigned char* bytes, std::size_t whole, Count count_vector)
{
    std::uint64_t total = 0;
    std::size_t i = 0;
    while (i < whole) {
        const std::size_t stop = whole - i > 255 * 16 ? i + 255 * 16 : whole;
        uint8x16_t lanes = vdupq_n_u8(0);
        for (; i < stop; i += 16)
            lanes = vaddq_u8(lanes, count_vector(vld1q_u8(bytes + i)));
        total += vaddlvq_u8(lanes);
    }
    return total;
}

std::uint32_t count_high_neon(const unsigned char* bytes, std::size_t count)
{
    const std::size_t whole = count - count % 16;
    const std::uint64_t high =
        count_vectors(bytes, whole, [](uint8x16_t v) { return vshrq_n_u8(v, 7); });
    return static_cast<std::uint32_t>(high +
                                      scalar_kernel.count_high(bytes + whole, count - whole));
}

std::size_t count_equal_neon(const unsigned char* bytes, std::size_t count, unsigned char value)
{
    const uint8x16_t wanted = vdupq_n_u8(value);
    const std::size_t whole = count - count % 16;
    const std::uint64_t equal = count_vectors(
        bytes, whole, [wanted](uint8x16_t v) { return vshrq_n_u8(vceqq_u8(v, wanted), 7); });
    return equal + scalar_kernel.count_equal(bytes + whole, count - whole, value);
}

} // namespace

const byte_kernel neon_kernel = {
    "neon",        neon_supported,  translate_neon,   translate_pieces_neon,
    find_all_neon, count_high_neon, count_equal_neon, nullptr,
    nullptr};

#endif
