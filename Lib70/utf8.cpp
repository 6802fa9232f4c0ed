// The UTF-8 tables of a page, and the plain conversion loops.
#include "utf8.h"
#include "Generic7.h"
#include "utf8_kernels.h"

#include <cstring>
#include <iterator>

namespace {

// Packs a character's UTF-8 with its first byte in the low 8 bits. Only characters below U+10000
// reach it, so three bytes at most. For example, U+00E9 gives length 2 and 0xC3 | 0xA9 << 8 =
// 0xA9C3, and the euro sign U+20AC gives 0xE2, 0x82, 0xAC as 0xAC82E2.
std::uint32_t encode_utf8(std::uint32_t character, std::uint8_t& length)
{
    if (character < 0x80) {
        length = 1;
        return character;
    }
    if (character < 0x800) {
        length = 2;
        return (0xC0 | (character >> 6)) | (0x80 | (character & 0x3F)) << 8;
    }
    length = 3;
    return (0xE0 | (character >> 12)) | (0x80 | ((character >> 6) & 0x3F)) << 8 |
           (0x80 | (character & 0x3F)) << 16;
}

transcode_result stopped(std::size_t read, std::size_t written, transcode_stop stop,
                         std::size_t fault_length)
{
    return {read, written, stop, fault_length};
}

} // namespace

bool build_utf8_encoder(const std::uint32_t characters[256], utf8_encoder_table& encoder)
{
    // The characters of the Basic Multilingual Plane that a byte has, a
    // bit each: 8 KiB, where the decoder's table would be 128.
    static constexpr std::uint32_t plane = 0x10000, word_bits = 64;
    // One bit per character already given to a byte, so a second byte with the same character is
    // refused.
    std::uint64_t taken[plane / word_bits] = {};
    auto has = [&](std::uint32_t character) {
        return (taken[character / word_bits] >> (character % word_bits) & 1) != 0;
    };
    for (int byte = 0; byte < 256; ++byte) {
        const std::uint32_t character = characters[byte];
        // Length 0 makes the reference loop stop here. The 0x80 in the marked word's top byte and
        // the 0xFF first byte let the vector kernels find this byte without the length table.
        if (character == unassigned_character) {
            encoder.utf8[byte] = 0;
            encoder.length[byte] = 0;
            encoder.utf8_marked[byte] = 0x80000000;
            encoder.first[byte] = 0xFF;
            encoder.second[byte] = 0;
            encoder.third[byte] = 0;
            continue;
        }
        // Checked before the bit is set, so a repeat is caught. A refusal leaves the entries
        // filled so far in the table.
        if (character >= plane || (character >= 0xD800 && character <= 0xDFFF) || has(character))
            return false;
        taken[character / word_bits] |= std::uint64_t{1} << (character % word_bits);
        // encode_utf8 stores the length straight into the table.
        const std::uint32_t utf8 = encode_utf8(character, encoder.length[byte]);
        encoder.utf8[byte] = utf8;
        encoder.utf8_marked[byte] = utf8;
        encoder.first[byte] = static_cast<std::uint8_t>(utf8);
        encoder.second[byte] = static_cast<std::uint8_t>(utf8 >> 8);
        encoder.third[byte] = static_cast<std::uint8_t>(utf8 >> 16);
    }
    // ISO-8859-1 codes, with one the page lacks for everything else.
    bool beyond = false;
    // Whether any byte's character lies beyond U+00FF and so has no ISO-8859-1 code of its own.
    for (int byte = 0; byte < 256; ++byte)
        beyond |= characters[byte] > 0xFF;
    encoder.latin1_other = 0;
    // Counting down leaves latin1_other as the lowest code from 0x80 that the page lacks, or 0
    // when the page has all of 0x80 to 0xFF.
    for (std::uint32_t code = 0xFF; code >= 0x80; --code)
        if (!has(code))
            encoder.latin1_other = static_cast<std::uint8_t>(code);
    encoder.latin1_fits = encoder.latin1_other != 0 || !beyond;
    int others = 0, other = 0;
    for (int byte = 0; byte < 256; ++byte) {
        encoder.latin1[byte] = characters[byte] <= 0xFF
                                   ? static_cast<std::uint8_t>(characters[byte])
                                   : encoder.latin1_other;
        if (characters[byte] > 0xFF) {
            ++others;
            other = byte;
        }
    }
    // Set only when exactly one byte lies beyond U+00FF and its UTF-8 takes three bytes. The
    // vector kernels then write that byte's UTF-8 from other_utf8 without a per-byte look-up.
    encoder.one_other = encoder.latin1_fits && others == 1 && encoder.length[other] == 3;
    for (int k = 0; k < 3; ++k)
        encoder.other_utf8[k] =
            encoder.one_other ? static_cast<std::uint8_t>(encoder.utf8[other] >> (8 * k)) : 0;
    return true;
}

// Indexes byte_of by each character, so it relies on the encoder having refused characters from
// U+10000 on. No two bytes share a character, so no entry is overwritten.
void build_utf8_decoder(const std::uint32_t characters[256], utf8_decoder_table& decoder)
{
    for (std::uint16_t& entry : decoder.byte_of)
        entry = no_ebcdic_byte;
    for (int byte = 0; byte < 256; ++byte)
        if (characters[byte] != unassigned_character)
            decoder.byte_of[characters[byte]] = static_cast<std::uint16_t>(byte);
    decoder.ascii_complete = true;
    for (int character = 0; character < 128; ++character) {
        // A missing character's entry becomes 0xFF here. ascii_complete is then false, and the
        // vector kernels skip this table.
        decoder.ascii_byte[character] = static_cast<std::uint8_t>(decoder.byte_of[character]);
        if (decoder.byte_of[character] == no_ebcdic_byte)
            decoder.ascii_complete = false;
    }
    // Characters U+0080 to U+07FF: lead 0xC0 | character >> 6.
    auto has = [&](std::uint32_t character) {
        return decoder.byte_of[character] != no_ebcdic_byte;
    };
    int best = 0;
    // Each even lead covers 128 characters together with lead + 1. For example, 0xC2 covers (2 <<
    // 6) = U+0080 up to (4 << 6) - 1 = U+00FF. Only a strictly larger count replaces the lead, so
    // ties keep the lower one, and a page with no two-byte characters keeps 0xC2.
    decoder.pair_lead = 0xC2;
    for (std::uint32_t lead = 0xC2; lead < 0xE0; lead += 2) {
        int found = 0;
        for (std::uint32_t character = (lead & 0x1F) << 6; character < ((lead & 0x1F) + 2) << 6;
             ++character)
            found += has(character);
        if (found > best) {
            best = found;
            decoder.pair_lead = static_cast<std::uint8_t>(lead);
        }
    }
    for (std::uint32_t index = 0; index < 128; ++index) {
        // index is the lead's low bit times 64 plus the second byte's low 6 bits. For lead 0xC2
        // and index 0x69, that is U+00E9.
        const std::uint32_t character = ((decoder.pair_lead & 0x1Fu) << 6) + index;
        decoder.pair_byte[index] = static_cast<std::uint8_t>(decoder.byte_of[character]);
        // pair_byte for a missing character holds 0xFF from the truncated no_ebcdic_byte; this
        // mask keeps it from being used.
        decoder.pair_mapped[index] = has(character) ? 0xFF : 0;
    }
    int three = 0;
    for (int t = 0; t < 2; ++t)
        decoder.three_utf8[t][0] = decoder.three_utf8[t][1] = decoder.three_utf8[t][2] =
            decoder.three_byte[t] = 0;
    for (std::uint32_t character = 0x800; character < 0x10000; ++character)
        if (has(character)) {
            if (three < 2) {
                decoder.three_utf8[three][0] = static_cast<std::uint8_t>(0xE0 | character >> 12);
                decoder.three_utf8[three][1] =
                    static_cast<std::uint8_t>(0x80 | (character >> 6 & 0x3F));
                decoder.three_utf8[three][2] = static_cast<std::uint8_t>(0x80 | (character & 0x3F));
                decoder.three_byte[three] = static_cast<std::uint8_t>(decoder.byte_of[character]);
            }
            // Counted past two, so a page with three or more such characters gets three_count 0
            // and none of them in the table.
            ++three;
        }
    decoder.three_count = static_cast<std::uint8_t>(three <= 2 ? three : 0);
}

bool build_utf8_tables(const std::uint32_t characters[256], utf8_encoder_table& encoder,
                       utf8_decoder_table& decoder)
{
    // The encoder runs first: its refusals are what keep the decoder's indexes within byte_of.
    if (!build_utf8_encoder(characters, encoder))
        return false;
    build_utf8_decoder(characters, decoder);
    return true;
}

// Writes up to 3 bytes per input byte, low byte first. It stops at the first unassigned byte with
// read at that byte, and the bytes before it are already converted.
transcode_result ebcdic_to_utf8_reference(const unsigned char* input, std::size_t count,
                                          unsigned char* output, const utf8_encoder_table& table)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = input[i];
        const unsigned length = table.length[byte];
        if (length == 0)
            return stopped(i, written, TRANSCODE_UNASSIGNED, 1);
        std::uint32_t utf8 = table.utf8[byte];
        for (unsigned k = 0; k < length; ++k, utf8 >>= 8)
            output[written++] = static_cast<unsigned char>(utf8);
    }
    return stopped(count, written, TRANSCODE_DONE, 0);
}

// Each character becomes one output byte. On a stop, read points at the start of the faulty
// character, and fault_length comes from utf8_character_to_ebcdic.
transcode_result utf8_to_ebcdic_reference(const unsigned char* input, std::size_t count,
                                          unsigned char* output, const utf8_decoder_table& table)
{
    std::size_t i = 0, written = 0;
    while (i < count) {
        std::size_t length;
        const transcode_stop stop =
            utf8_character_to_ebcdic(input + i, count - i, output + written, table, length);
        if (stop != TRANSCODE_DONE)
            return stopped(i, written, stop, length);
        ++written;
        i += length;
    }
    return stopped(count, written, TRANSCODE_DONE, 0);
}

namespace {

// Best first; the plain loops run everywhere.
const utf8_kernel* const known_utf8_kernels[] = {
#if defined(__x86_64__) || defined(__i386__)
    &avx512vbmi_utf8_kernel,
    &avx2_utf8_kernel,
#endif
#if defined(__aarch64__)
    &neon_utf8_kernel,
#endif
    &scalar_utf8_kernel,
};

const utf8_kernel* choose_utf8_kernel(const char* byte_kernel)
{
    // A name not in the list leaves first at 0, so the search starts from the best kernel. For
    // example, byte kernel "avx2" on x86 gives first = 1, which tries avx2 and then scalar.
    std::size_t first = 0;
    for (std::size_t i = 0; i < std::size(known_utf8_kernels); ++i)
        if (std::strcmp(known_utf8_kernels[i]->name, byte_kernel) == 0)
            first = i;
    for (std::size_t i = first; i < std::size(known_utf8_kernels); ++i)
        if (known_utf8_kernels[i]->supported())
            return known_utf8_kernels[i];
    // Only reached if no listed kernel's supported() returns true.
    return &scalar_utf8_kernel;
}

bool always_supported()
{
    return true;
}

} // namespace

const utf8_kernel scalar_utf8_kernel = {"scalar", always_supported, ebcdic_to_utf8_reference,
                                        utf8_to_ebcdic_reference};

const utf8_kernel& current_utf8_kernel()
{
    // The byte kernel's name is the same pointer as long as it stays in use.
    static const char* chosen_for = nullptr;
    static const utf8_kernel* chosen = nullptr;
    const char* byte_kernel = active_kernel_name();
    // Compared by pointer, not by contents: a new pointer from active_kernel_name makes a new
    // choice, even when it holds the same name.
    if (byte_kernel != chosen_for) {
        chosen = choose_utf8_kernel(byte_kernel);
        chosen_for = byte_kernel;
    }
    return *chosen;
}

transcode_result ebcdic_to_utf8(const unsigned char* input, std::size_t count,
                                unsigned char* output, const utf8_encoder_table& table)
{
    // The kernel is looked up on every call, so a change of byte kernel between calls takes effect
    // at once.
    return current_utf8_kernel().to_utf8(input, count, output, table);
}

transcode_result utf8_to_ebcdic(const unsigned char* input, std::size_t count,
                                unsigned char* output, const utf8_decoder_table& table)
{
    return current_utf8_kernel().from_utf8(input, count, output, table);
}
