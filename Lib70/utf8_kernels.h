// The loops behind ebcdic_to_utf8 and utf8_to_ebcdic, one set per instruction
// set, each set named as the byte kernels of the same instructions (see
// kernels.h), so that forcing one of those forces these too.
#pragma once

#include "utf8.h"

struct utf8_kernel {
    const char* name;
    bool (*supported)();
    transcode_result (*to_utf8)(const unsigned char* input, std::size_t count,
                                unsigned char* output, const utf8_encoder_table& table);
    transcode_result (*from_utf8)(const unsigned char* input, std::size_t count,
                                  unsigned char* output, const utf8_decoder_table& table);
};

extern const utf8_kernel scalar_utf8_kernel;
#if defined(__x86_64__) || defined(__i386__)
extern const utf8_kernel avx2_utf8_kernel;
extern const utf8_kernel avx512vbmi_utf8_kernel;
#endif
#if defined(__aarch64__)
extern const utf8_kernel neon_utf8_kernel;
#endif

// The kernel set in use: the one named as the byte kernel in use, or the
// best one below it that this CPU runs.
const utf8_kernel& current_utf8_kernel();

// A conversion that a kernel began and the reference finishes: the result
// of converting input[0, count) once read bytes of it became written bytes.
inline transcode_result finish_utf8(std::size_t read, std::size_t written,
                                    const transcode_result& rest)
{
    return {read + rest.read, written + rest.written, rest.stop, rest.fault_length};
}

// The first character of input[0, left), left > 0, converted to its byte
// at *output. Returns TRANSCODE_DONE and sets length to the character's
// bytes, or the reason it stops and length to the fault's bytes.
inline transcode_stop utf8_character_to_ebcdic(const unsigned char* input, std::size_t left,
                                               unsigned char* output,
                                               const utf8_decoder_table& table, std::size_t& length)
{
    const unsigned char lead = input[0];
    std::uint32_t character;
    // The range of the byte after the lead; the others are 0x80-0xBF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
        character = lead;
        length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        character = lead & 0x1F;
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        character = lead & 0x0F;
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        character = lead & 0x07;
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        length = 1;
        return TRANSCODE_MALFORMED;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k == left) {
            length = k;
            return TRANSCODE_TRUNCATED;
        }
        const unsigned char next = input[k];
        if (next < low || next > high) {
            length = k;
            return TRANSCODE_MALFORMED;
        }
        character = character << 6 | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    if (character > 0xFFFF || table.byte_of[character] == no_ebcdic_byte)
        return TRANSCODE_UNMAPPED;
    *output = static_cast<unsigned char>(table.byte_of[character]);
    return TRANSCODE_DONE;
}

// For the kernels that convert runs below U+0080 a vector of width bytes at
// a time: once the vector at input + i is translated and stored at output +
// written, moves i and written past its bytes below 0x80 (the whole vector
// when wide, one bit per byte, is 0) and, if a wider character stopped the
// run, past that character too. Returns false when that character ends the
// conversion, with the result in result.
inline bool pass_vector(const unsigned char* input, std::size_t count, unsigned char* output,
                        const utf8_decoder_table& table, std::size_t width, std::uint64_t wide,
                        std::size_t& i, std::size_t& written, transcode_result& result)
{
    if (wide == 0) {
        i += width;
        written += width;
        return true;
    }
    const auto ascii = static_cast<std::size_t>(__builtin_ctzll(wide));
    i += ascii;
    written += ascii;
    std::size_t length;
    const transcode_stop stop =
        utf8_character_to_ebcdic(input + i, count - i, output + written, table, length);
    if (stop != TRANSCODE_DONE) {
        result = {i, written, stop, length};
        return false;
    }
    i += length;
    ++written;
    return true;
}
