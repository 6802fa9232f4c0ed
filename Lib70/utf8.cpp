// The UTF-8 tables of a page, and the plain conversion loops.
#include "utf8.h"

namespace {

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

bool build_utf8_tables(const std::uint32_t characters[256], utf8_encoder_table& encoder,
                       utf8_decoder_table& decoder)
{
    for (std::uint16_t& entry : decoder.byte_of)
        entry = no_ebcdic_byte;
    for (int byte = 0; byte < 256; ++byte) {
        const std::uint32_t character = characters[byte];
        if (character == unassigned_character) {
            encoder.utf8[byte] = 0;
            encoder.length[byte] = 0;
            continue;
        }
        if (character > 0xFFFF || (character >= 0xD800 && character <= 0xDFFF) ||
            decoder.byte_of[character] != no_ebcdic_byte)
            return false;
        encoder.utf8[byte] = encode_utf8(character, encoder.length[byte]);
        decoder.byte_of[character] = static_cast<std::uint16_t>(byte);
    }
    return true;
}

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

transcode_result utf8_to_ebcdic_reference(const unsigned char* input, std::size_t count,
                                          unsigned char* output, const utf8_decoder_table& table)
{
    std::size_t i = 0, written = 0;
    while (i < count) {
        const unsigned char lead = input[i];
        std::uint32_t character;
        std::size_t length;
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
            return stopped(i, written, TRANSCODE_MALFORMED, 1);
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k == count)
                return stopped(i, written, TRANSCODE_TRUNCATED, k);
            const unsigned char next = input[i + k];
            if (next < low || next > high)
                return stopped(i, written, TRANSCODE_MALFORMED, k);
            character = character << 6 | (next & 0x3F);
            low = 0x80;
            high = 0xBF;
        }
        if (character > 0xFFFF || table.byte_of[character] == no_ebcdic_byte)
            return stopped(i, written, TRANSCODE_UNMAPPED, length);
        output[written++] = static_cast<unsigned char>(table.byte_of[character]);
        i += length;
    }
    return stopped(count, written, TRANSCODE_DONE, 0);
}

transcode_result ebcdic_to_utf8(const unsigned char* input, std::size_t count,
                                unsigned char* output, const utf8_encoder_table& table)
{
    return ebcdic_to_utf8_reference(input, count, output, table);
}

transcode_result utf8_to_ebcdic(const unsigned char* input, std::size_t count,
                                unsigned char* output, const utf8_decoder_table& table)
{
    return utf8_to_ebcdic_reference(input, count, output, table);
}
