// Field values: bytes of a record to the text of a value, and back.
//
// Small pure functions on a caller's buffer, without allocation. Numbers are
// exact decimal text, never through binary floating point: "-" for a
// negative value (negative zero too, so that its sign comes back), "." before
// the digits after V, no leading zeros, and as many decimals as the PICTURE
// has (PIC 9(3)V99 holding 1.5 is "1.50"). COMP-1 and COMP-2 are written as
// the exact decimal value of their hexadecimal fraction, which always ends,
// without trailing zeros.
#pragma once

#include "copybook.h"
#include "utf8.h"

#include <cstddef>
#include <cstdint>

// The room a number's text may need (a COMP-2 of the smallest exponent).
constexpr std::size_t longest_number_text = 400;

// What a decoder or encoder needs of an elementary item.
struct field_shape {
    field_kind kind;
    sign_mode sign;
    int digits;
    int scale;
    std::uint32_t size;
};

inline field_shape shape_of(const layout_item& item)
{
    return {item.kind, item.sign, item.digits, item.scale, item.size};
}

// A page's text: the UTF-8 of each EBCDIC byte and the byte of each
// character, and the page's blank, which trailing blanks are trimmed of and
// text is padded with.
struct text_page {
    utf8_encoder_table encoder;
    utf8_decoder_table decoder;
    unsigned char blank;
};

// From a pair of tables between the page and ISO-8859-1 (whose bytes are
// the first 256 characters). Two bytes that became one character (as 0x0E
// and 0x1E in the built-in pair) both read as it; it writes back as the
// byte that from_latin1 gives.
void text_page_from_latin1(const unsigned char to_latin1[256], const unsigned char from_latin1[256],
                           text_page& page);
// From the character of each byte; false when build_utf8_tables refuses them.
bool text_page_from_characters(const std::uint32_t characters[256], text_page& page);

// The value of a numeric field (zoned, packed, binary or hexadecimal float)
// as decimal text in out (room for longest_number_text). Returns its
// length, or -1 when the bytes are no value of the field: a nibble that is
// not a digit, a sign that is not one (an unsigned field with a negative sign
// neither), a separate sign that is not '+' or '-'.
int decode_number(const field_shape& shape, const unsigned char* bytes, char* out);

// A text field through the page into out (room for 3 * size bytes), its
// trailing blanks trimmed unless keep_blanks. Returns the UTF-8 length, or -1
// at a byte the page leaves unassigned.
int decode_text(const unsigned char* bytes, std::uint32_t size, const text_page& page,
                bool keep_blanks, char* out);

enum encode_status : int {
    ENCODED = 0,
    ENCODE_NOT_A_NUMBER,      // not [+-]digits[.digits]
    ENCODE_TOO_MANY_DIGITS,   // more digits before the point than the PICTURE
    ENCODE_TOO_MANY_DECIMALS, // digits after the point that the PICTURE cannot hold
    ENCODE_NEGATIVE,          // a negative value for an unsigned field
    ENCODE_OUT_OF_RANGE,      // beyond the bytes' capacity (COMP-5, COMP-1, COMP-2)
    ENCODE_TOO_LONG,          // text longer than the field
    ENCODE_UNMAPPED,          // a character the page does not have
    ENCODE_MALFORMED,         // bytes that are not UTF-8
};

const char* encode_problem(encode_status status);

// The mirror of decode_number: text[0, length) into the field's size bytes at
// out, with IBM's conventions (signs C and D when signed, F when not;
// binary big-endian two's complement). Decimals past the PICTURE's are
// accepted only as zeros.
encode_status encode_number(const field_shape& shape, const char* text, std::size_t length,
                            unsigned char* out);

// UTF-8 text through the page into size bytes at out, padded with the page's
// blank; scratch has room for length bytes.
encode_status encode_text(const char* text, std::size_t length, const text_page& page,
                          unsigned char* out, std::uint32_t size, unsigned char* scratch);
