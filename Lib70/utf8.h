// UTF-8 on the other side of a single-byte EBCDIC code page.
//
// A page is given as the Unicode character of each of its 256 bytes; from it
// build_utf8_tables makes the two tables the conversions use. The
// conversions stop at the first byte or character they cannot convert and
// say why, so that the caller can report it (or substitute and go on).
#pragma once

#include <cstddef>
#include <cstdint>

// In a page's list of characters: a byte the page leaves unassigned.
constexpr std::uint32_t unassigned_character = 0xFFFFFFFF;

// From EBCDIC: per byte, its character's UTF-8 bytes, the first in the low
// 8 bits, and their number (1 to 3); a length of 0 marks an unassigned byte.
struct utf8_encoder_table {
    std::uint32_t utf8[256];
    std::uint8_t length[256];
    // The same, laid out for the vector kernels: utf8 with 0x80 in its top
    // byte for an unassigned byte; and its bytes one by one, with 0xFF (which
    // no UTF-8 has) as the first of an unassigned byte and 0 for a byte that
    // a shorter sequence does not have.
    std::uint32_t utf8_marked[256];
    std::uint8_t first[256];
    std::uint8_t second[256];
    std::uint8_t third[256];
    // When latin1_fits, each byte's ISO-8859-1 code, or latin1_other (a
    // code from 0x80 on that the page does not have) for a character beyond
    // U+00FF or an unassigned byte.
    bool latin1_fits;
    std::uint8_t latin1_other;
    std::uint8_t latin1[256];
    // When latin1_fits and latin1_other stands for one byte only, a
    // character of three UTF-8 bytes (the euro sign of the euro pages):
    // those bytes.
    bool one_other;
    std::uint8_t other_utf8[3];
};

// To EBCDIC: per character of the Basic Multilingual Plane, its byte, or
// no_ebcdic_byte when the page does not have it.
constexpr std::uint16_t no_ebcdic_byte = 0xFFFF;
struct utf8_decoder_table {
    std::uint16_t byte_of[0x10000];
    // For the vector kernels: the bytes of the characters below U+0080, and
    // whether the page has all of them; the bytes of the characters whose
    // UTF-8 begins with pair_lead or pair_lead + 1 (an even byte from 0xC2
    // to 0xDE, the pair that most of the page's two-byte characters have),
    // by the low bit of the first byte and the low 6 of the second, and
    // 0xFF in pair_mapped where the page has that character.
    std::uint8_t ascii_byte[128];
    bool ascii_complete;
    std::uint8_t pair_lead;
    std::uint8_t pair_byte[128];
    std::uint8_t pair_mapped[128];
    // Up to two characters from U+0800 on that the page has (the euro sign
    // of the euro pages): their UTF-8 and their bytes. A page with more has
    // none here, and the kernels take those characters one by one.
    std::uint8_t three_count;
    std::uint8_t three_utf8[2][3];
    std::uint8_t three_byte[2];
};

// Fills both tables from the character of each byte (unassigned_character
// for none). Characters outside the Basic Multilingual Plane, surrogates and
// a character given to two bytes are the caller's to refuse; returns false
// for them and leaves the tables unspecified.
bool build_utf8_tables(const std::uint32_t characters[256], utf8_encoder_table& encoder,
                       utf8_decoder_table& decoder);

// The two halves of build_utf8_tables, for a caller that needs one
// direction: the encoder, with the same refusals; and the decoder, from
// characters the encoder has taken.
bool build_utf8_encoder(const std::uint32_t characters[256], utf8_encoder_table& encoder);
void build_utf8_decoder(const std::uint32_t characters[256], utf8_decoder_table& decoder);

enum transcode_stop : int {
    TRANSCODE_DONE = 0,       // every byte of the input converted
    TRANSCODE_UNASSIGNED = 1, // an EBCDIC byte the page leaves unassigned
    TRANSCODE_MALFORMED = 2,  // bytes that are not UTF-8
    TRANSCODE_TRUNCATED = 3,  // a UTF-8 sequence cut by the end of the input
    TRANSCODE_UNMAPPED = 4,   // a character the page does not have
};

struct transcode_result {
    std::size_t read;    // input bytes converted, up to where it stopped
    std::size_t written; // output bytes written for them
    transcode_stop stop;
    // Unless done: how many input bytes the fault spans from input + read
    // (1 for an unassigned byte; for malformed UTF-8 the longest start of a
    // valid sequence, at least 1; the whole sequence for an unmapped
    // character; the bytes left for a truncated sequence).
    std::size_t fault_length;
};

// The two conversions below run the vector kernels that go with the byte
// kernel in use (see use_kernel); their results are those of the plain
// loops further down, but for the output bytes past written, which they may
// have overwritten.

// EBCDIC to UTF-8. output has room for 3 * count bytes.
transcode_result ebcdic_to_utf8(const unsigned char* input, std::size_t count,
                                unsigned char* output, const utf8_encoder_table& table);

// UTF-8 to EBCDIC. output has room for count bytes. A sequence cut by the
// end of the input stops with TRANSCODE_TRUNCATED; when more input follows,
// the caller carries those bytes over to the next call.
transcode_result utf8_to_ebcdic(const unsigned char* input, std::size_t count,
                                unsigned char* output, const utf8_decoder_table& table);

// The plain loops: the reference every faster version is tested against.
transcode_result ebcdic_to_utf8_reference(const unsigned char* input, std::size_t count,
                                          unsigned char* output, const utf8_encoder_table& table);
transcode_result utf8_to_ebcdic_reference(const unsigned char* input, std::size_t count,
                                          unsigned char* output, const utf8_decoder_table& table);
