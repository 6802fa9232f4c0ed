// AArch64 kernels of the UTF-8 conversions: the runs below U+0080 sixteen
// bytes at a time through table look-ups; everything else by the plain loops.
#if defined(__aarch64__)

#include "utf8_kernels.h"

#include <arm_neon.h>

namespace {

bool neon_supported()
{
    return true;
}

// tbl gives zero for an index past its 64 bytes and tbx leaves the lane as
// it was: with the index moved down by 64 each time, they cover count bytes.
inline uint8x16_t look_up(uint8x16_t bytes, const uint8x16x4_t* quarter, int quarters)
{
    const uint8x16_t step = vdupq_n_u8(64);
    uint8x16_t result = vqtbl4q_u8(quarter[0], bytes);
    for (int q = 1; q < quarters; ++q) {
        bytes = vsubq_u8(bytes, step);
        result = vqtbx4q_u8(result, quarter[q], bytes);
    }
    return result;
}

transcode_result to_utf8_neon(const unsigned char* input, std::size_t count, unsigned char* output,
                              const utf8_encoder_table& table)
{
    uint8x16x4_t first[4];
    for (int q = 0; q < 4; ++q)
        first[q] = vld1q_u8_x4(table.first + 64 * q);
    std::size_t i = 0, written = 0;
    for (; count - i >= 16; i += 16) {
        const uint8x16_t utf8 = look_up(vld1q_u8(input + i), first, 4);
        if (vmaxvq_u8(utf8) < 0x80) {
            vst1q_u8(output + written, utf8);
            written += 16;
            continue;
        }
        // Wider characters or an unassigned byte (0xFF here): the plain loop.
        const transcode_result part =
            ebcdic_to_utf8_reference(input + i, 16, output + written, table);
        written += part.written;
        if (part.stop != TRANSCODE_DONE)
            return {i + part.read, written, part.stop, part.fault_length};
    }
    return finish_utf8(i, written,
                       ebcdic_to_utf8_reference(input + i, count - i, output + written, table));
}

transcode_result from_utf8_neon(const unsigned char* input, std::size_t count,
                                unsigned char* output, const utf8_decoder_table& table)
{
    std::size_t i = 0, written = 0;
    if (table.ascii_complete) {
        const uint8x16x4_t ascii[2] = {vld1q_u8_x4(table.ascii_byte),
                                       vld1q_u8_x4(table.ascii_byte + 64)};
        // The output never runs ahead of the input, so a vector stored
        // where the output stands stays within count bytes.
        while (count - i >= 16) {
            const uint8x16_t bytes = vld1q_u8(input + i);
            vst1q_u8(output + written, look_up(bytes, ascii, 2));
            // Four bits per byte: a byte's top bit spread over its nibble.
            const uint8x16_t top = vcltzq_s8(vreinterpretq_s8_u8(bytes));
            const std::uint64_t nibbles =
                vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(top), 4)), 0);
            // One bit per byte at the bottom of its nibble, for pass_vector.
            std::uint64_t wide = 0;
            if (nibbles != 0)
                wide = std::uint64_t{1} << (__builtin_ctzll(nibbles) / 4);
            transcode_result result;
            if (!pass_vector(input, count, output, table, 16, wide, i, written, result))
                return result;
        }
    }
    return finish_utf8(i, written,
                       utf8_to_ebcdic_reference(input + i, count - i, output + written, table));
}

} // namespace

const utf8_kernel neon_utf8_kernel = {"neon", neon_supported, to_utf8_neon, from_utf8_neon};

#endif
