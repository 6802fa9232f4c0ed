// The decoders and encoders of field values.
#include "values.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The byte a separate sign must hold for a plus; decode_zoned refuses any separate sign byte other
// than these two, and encode_zoned writes one of them.
constexpr unsigned char ebcdic_plus = 0x4E;
constexpr unsigned char ebcdic_minus = 0x60;

// A sign nibble: 1 positive, -1 negative, 0 not a sign.
int sign_of_nibble(unsigned nibble)
{
    // Used both for the zone of an overpunched zoned digit and for the low nibble of a packed
    // field's last byte; nibbles 0 to 9 fall to the default and mean no sign.
    switch (nibble) {
    case 0xA:
    case 0xC:
    case 0xE:
    case 0xF:
        return 1;
    case 0xB:
    case 0xD:
        return -1;
    default:
        return 0;
    }
}

// Digits buffers hold at least 64 bytes, and the text's room is
// longest_number_text: up to 32 digits go as one fixed-size copy.
constexpr int digits_room = 64;

void copy_digits(char* to, const char* digits, int count)
{
    // Short counts still copy 32 bytes: the bytes past count are either overwritten by what
    // format_decimal writes next or lie past the length it returns, so only the count counts.
    if (count <= 32)
        std::memcpy(to, digits, 32);
    else
        std::memcpy(to, digits, static_cast<std::size_t>(count));
}

// The text of (negative ? -1 : 1) * digits * 10^-scale. digits are ASCII,
// maybe with leading zeros.
// The number of '0' at the start of digits[0, count), eight at a time.
int leading_zeros(const char* digits, int count)
{
    int n = 0;
    // Reads whole 8-byte words while they fit in count; the tail of fewer than eight is left to
    // the byte loop below.
    for (; n + 8 <= count; n += 8) {
        std::uint64_t word;
        std::memcpy(&word, digits + n, 8);
        // XOR with eight ASCII '0' bytes zeroes each '0', so the first nonzero byte in memory
        // order marks the first other digit; its bit index divided by 8 is its byte position.
        word ^= 0x3030303030303030u;
        if (word != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return n + std::countr_zero(word) / 8;
            else
                return n + std::countl_zero(word) / 8;
        }
    }
    // Finishes the last up to seven bytes, and also runs when the word loop stopped at count
    // without finding a nonzero byte.
    while (n < count && digits[n] == '0')
        ++n;
    return n;
}

// Example: negative, digits "00123", scale 2 gives "-1.23"; scale 4 gives "-0.0123"; scale -2
// gives "12300"; no digits at scale 2 give "0.00", and with negative set "-0.00".
int format_decimal(bool negative, const char* digits, int count, int scale, char* out)
{
    const int zeros = leading_zeros(digits, count);
    digits += zeros;
    count -= zeros;
    char* at = out;
    *at = '-';
    at += negative;
    if (scale <= 0) {
        // A zero value with no decimals still needs one digit, since every leading zero was
        // stripped.
        if (count == 0) {
            *at++ = '0';
            return static_cast<int>(at - out);
        }
        copy_digits(at, digits, count);
        at += count;
        for (int i = 0; i < -scale; ++i)
            *at++ = '0';
        return static_cast<int>(at - out);
    }
    // Digits before the point; zero or less means the value is below one and needs -whole zeros
    // after "0." to keep the digits' place.
    int whole = count - scale;
    if (whole <= 0) {
        *at++ = '0';
        *at++ = '.';
        for (int i = 0; i < -whole; ++i)
            *at++ = '0';
        copy_digits(at, digits, count);
        at += count;
    } else {
        copy_digits(at, digits, whole);
        at += whole;
        *at++ = '.';
        copy_digits(at, digits + whole, scale);
        at += scale;
    }
    return static_cast<int>(at - out);
}

int decode_zoned(const field_shape& shape, const unsigned char* bytes, char* out)
{
    // first and end bound the digit bytes; a separate sign byte is cut off one end below.
    std::uint32_t first = 0, end = shape.size;
    int sign = 1;
    // Left at size, one past the last byte, when the sign is a separate byte, so no digit byte is
    // taken as the overpunch.
    std::uint32_t overpunch = shape.size; // the byte whose zone is the sign, if any
    switch (shape.sign) {
    case SIGN_LEADING_SEPARATE:
    case SIGN_TRAILING_SEPARATE: {
        unsigned char mark = shape.sign == SIGN_LEADING_SEPARATE ? bytes[0] : bytes[end - 1];
        if (mark != ebcdic_plus && mark != ebcdic_minus)
            return -1;
        sign = mark == ebcdic_minus ? -1 : 1;
        if (shape.sign == SIGN_LEADING_SEPARATE)
            first = 1;
        else
            end -= 1;
        break;
    }
    case SIGN_LEADING:
        overpunch = 0;
        break;
    // SIGN_NONE lands here too: its last byte's zone is read as a sign, any positive one is
    // accepted, and a negative one is refused just below.
    default: // trailing, and the last zone of an unsigned field
        overpunch = end - 1;
        break;
    }
    char digits[digits_room];
    int count = 0;
    for (std::uint32_t i = first; i < end; ++i) {
        // The high nibble is the zone, the low one the digit; every byte but the overpunched one
        // must have zone F.
        unsigned zone = bytes[i] >> 4, digit = bytes[i] & 0x0F;
        if (digit > 9)
            return -1;
        if (i == overpunch) {
            sign = sign_of_nibble(zone);
            if (sign == 0 || (sign < 0 && shape.sign == SIGN_NONE))
                return -1;
        } else if (zone != 0xF) {
            return -1;
        }
        digits[count++] = static_cast<char>('0' + digit);
    }
    return format_decimal(sign < 0, digits, count, shape.scale, out);
}

// Per byte of packed digits, its two digits as text, or "" when a nibble is
// not a digit.
struct digit_pairs {
    // text holds each byte's two nibbles as ASCII, valid when both are 0 to 9; built once when the
    // program starts, as the file-scope object below.
    char text[256][2];
    bool valid[256];
    digit_pairs()
    {
        for (int byte = 0; byte < 256; ++byte) {
            text[byte][0] = static_cast<char>('0' + (byte >> 4));
            text[byte][1] = static_cast<char>('0' + (byte & 15));
            valid[byte] = (byte >> 4) <= 9 && (byte & 15) <= 9;
        }
    }
};
const digit_pairs packed_pairs;

int decode_packed(const field_shape& shape, const unsigned char* bytes, char* out)
{
    char digits[digits_room];
    int count = 0;
    bool valid = true;
    // Every byte but the last holds two digits; invalid bytes are collected into valid rather than
    // returning early, so the loop has no branch per byte.
    for (std::uint32_t i = 0; i + 1 < shape.size; ++i) {
        valid &= packed_pairs.valid[bytes[i]];
        std::memcpy(digits + count, packed_pairs.text[bytes[i]], 2);
        count += 2;
    }
    if (!valid)
        return -1;
    // This loop runs once, for the last byte: its high nibble is the final digit and its low
    // nibble the sign.
    for (std::uint32_t i = shape.size - 1; i < shape.size; ++i) {
        unsigned high = bytes[i] >> 4, low = bytes[i] & 0x0F;
        if (high > 9)
            return -1;
        // count is now 2 * size - 1; for size 3 and a PICTURE of four digits it is 5, so the first
        // digit must be the padding zero.
        digits[count++] = static_cast<char>('0' + high);
        {
            int sign = sign_of_nibble(low);
            if (sign == 0 || (sign < 0 && shape.sign == SIGN_NONE))
                return -1;
            // An even count of digits leaves the first nibble as padding.
            if (count > shape.digits && digits[0] != '0')
                return -1;
            return format_decimal(sign < 0, digits, count, shape.scale, out);
        }
    }
    return -1;
}

// A little big number: the magnitudes of binary fields and the exact values
// of hexadecimal floats.
struct big_number {
    // 40 limbs hold 1280 bits, room for the hexadecimal float values built by multiply_small.
    std::uint32_t limb[40]; // least significant first
    int count;
};

void multiply_small(big_number& n, std::uint32_t factor)
{
    std::uint64_t carry = 0;
    // Schoolbook multiplication by one 32-bit factor: each limb's 64-bit product keeps its low
    // half and carries the high half to the next limb.
    for (int i = 0; i < n.count; ++i) {
        std::uint64_t product = std::uint64_t{n.limb[i]} * factor + carry;
        n.limb[i] = static_cast<std::uint32_t>(product);
        carry = product >> 32;
    }
    if (carry != 0)
        n.limb[n.count++] = static_cast<std::uint32_t>(carry);
}

// Decimal digits of n, most significant first; n is consumed.
int big_digits(big_number& n, char* digits)
{
    // Each pass divides by 10^9 from the most significant limb down, and the remainder gives nine
    // digits, least significant first.
    char reversed[400];
    int count = 0;
    while (n.count > 0) {
        std::uint64_t remainder = 0;
        for (int i = n.count - 1; i >= 0; --i) {
            std::uint64_t part = remainder << 32 | n.limb[i];
            n.limb[i] = static_cast<std::uint32_t>(part / 1000000000);
            remainder = part % 1000000000;
        }
        // Drops zero high limbs so the loop ends when the quotient reaches zero.
        while (n.count > 0 && n.limb[n.count - 1] == 0)
            --n.count;
        for (int k = 0; k < 9; ++k) {
            reversed[count++] = static_cast<char>('0' + remainder % 10);
            remainder /= 10;
        }
    }
    // Strips the zero padding of the last nine-digit group but keeps one digit, so zero comes out
    // as "0".
    while (count > 1 && reversed[count - 1] == '0')
        --count;
    for (int i = 0; i < count; ++i)
        digits[i] = reversed[count - 1 - i];
    return count;
}

big_number big_of(std::uint64_t value)
{
    // Zero gives one limb of value 0, which big_digits turns into "0".
    return {{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)},
            value >> 32 != 0 ? 2 : 1};
}

std::uint64_t big_endian_value(const unsigned char* bytes, std::uint32_t size)
{
    std::uint64_t raw = 0;
    // Most significant byte first; size is at most 8 so the whole field fits in 64 bits.
    for (std::uint32_t i = 0; i < size; ++i)
        raw = raw << 8 | bytes[i];
    return raw;
}

void write_big_endian(std::uint64_t raw, std::uint32_t size, unsigned char* out)
{
    for (std::uint32_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(raw >> (8 * (size - 1 - i)));
}

int decode_binary(const field_shape& shape, const unsigned char* bytes, char* out)
{
    std::uint64_t raw = big_endian_value(bytes, shape.size);
    bool negative = false;
    if (shape.sign != SIGN_NONE) {
        unsigned bits = shape.size * 8;
        // Example: size 2 signed with bytes FF FE: bit 15 is set, the upper 48 bits are filled
        // with ones, the value is negative and its magnitude 2, so "-2" at scale 0.
        if (bits < 64 && (raw >> (bits - 1)) != 0)
            raw |= ~std::uint64_t{0} << bits; // extend the sign
        negative = (raw >> 63) != 0;
        if (negative)
            raw = ~raw + 1; // the magnitude, also of the most negative value
    }
    big_number magnitude = big_of(raw);
    char digits[digits_room];
    int count = big_digits(magnitude, digits);
    return format_decimal(negative, digits, count, shape.scale, out);
}

int decode_hex_float(const field_shape& shape, const unsigned char* bytes, char* out)
{
    std::uint64_t raw = big_endian_value(bytes, shape.size);
    // A sign bit, a 7-bit exponent of 16 biased by 64, then a 24- or 56-bit fraction read as
    // fraction / 2^fraction_bits.
    const int fraction_bits = shape.size == 4 ? 24 : 56;
    const bool negative = (raw >> (shape.size * 8 - 1)) != 0;
    const int exponent = static_cast<int>((raw >> fraction_bits) & 0x7F) - 64;
    std::uint64_t fraction = raw & ((std::uint64_t{1} << fraction_bits) - 1);
    // A zero fraction keeps its sign bit, so a negative zero comes out as "-0".
    if (fraction == 0)
        return format_decimal(negative, "0", 1, 0, out);
    // value = fraction * 2^power
    int power = 4 * exponent - fraction_bits;
    // Shifting out trailing zero bits while power is negative keeps the scale as small as it can
    // be, which leaves no trailing zeros in the text. Example: size 4, exponent 0, fraction 2^23:
    // power -24 becomes power -1 with fraction 1, so 5 at scale 1 gives "0.5".
    while (power < 0 && (fraction & 1) == 0) {
        fraction >>= 1;
        ++power;
    }
    big_number n = big_of(fraction);
    int scale = 0;
    if (power >= 0) {
        for (int i = 0; i < power; ++i)
            multiply_small(n, 2);
    } else {
        // fraction / 2^k = fraction * 5^k / 10^k
        for (int i = 0; i < -power; ++i)
            multiply_small(n, 5);
        scale = -power;
    }
    char digits[400];
    int count = big_digits(n, digits);
    return format_decimal(negative, digits, count, scale, out);
}

// A number's text: its sign, and its digits with the count after the point.
struct parsed_number {
    bool negative;
    const char* digits[2]; // before and after the point
    int count[2];
};

bool parse_number(const char* text, std::size_t length, parsed_number& number)
{
    const char* at = text;
    const char* end = text + length;
    number.negative = false;
    // A leading '+' is accepted and leaves negative false.
    if (at < end && (*at == '-' || *at == '+'))
        number.negative = *at++ == '-';
    const char* whole = at;
    // The unsigned subtraction sends characters below '0' to large values, so one comparison tests
    // for a digit.
    while (at < end && static_cast<unsigned char>(*at - '0') <= 9)
        ++at;
    number.digits[0] = whole;
    number.count[0] = static_cast<int>(at - whole);
    number.digits[1] = at;
    number.count[1] = 0;
    if (at < end && *at == '.') {
        const char* fraction = ++at;
        while (at < end && static_cast<unsigned char>(*at - '0') <= 9)
            ++at;
        number.digits[1] = fraction;
        number.count[1] = static_cast<int>(at - fraction);
    }
    // Refuses trailing characters and a text with no digit at all, such as "", "-" or "."; "1."
    // and ".5" pass.
    return at == end && number.count[0] + number.count[1] > 0;
}

// The unscaled digits of a parsed number at the field's scale, without
// leading zeros, into digits (room for 32).
encode_status unscaled_digits(const parsed_number& number, const field_shape& shape, int most,
                              char* digits, int& count)
{
    const char* whole = number.digits[0];
    int whole_count = number.count[0];
    // Leading zeros before the point are dropped here, so "007" counts three digits no more than
    // "7".
    while (whole_count > 0 && *whole == '0') {
        ++whole;
        --whole_count;
    }
    const char* fraction = number.digits[1];
    int kept = number.count[1];
    // Digits past the scale must be zeros: after the point, and before it
    // with P on the right (a negative scale).
    const int kept_fraction = shape.scale > 0 ? shape.scale : 0;
    // Example: scale 2 and "1.230": the third decimal is a zero, so it is dropped and "1.23"
    // stays.
    for (int k = kept_fraction; k < kept; ++k)
        if (fraction[k] != '0')
            return ENCODE_TOO_MANY_DECIMALS;
    if (kept > kept_fraction)
        kept = kept_fraction;
    if (shape.scale < 0) {
        // Example: scale -2 (P on the right) and "12300": the last two whole digits are checked as
        // zeros, and three remain, "123".
        for (int k = whole_count + shape.scale; k < whole_count; ++k)
            if (k >= 0 && whole[k] != '0')
                return ENCODE_TOO_MANY_DECIMALS;
        whole_count = whole_count + shape.scale > 0 ? whole_count + shape.scale : 0;
    }
    if (whole_count == 0)
        while (kept > 0 && *fraction == '0') {
            ++fraction;
            --kept;
            // The padding below keeps the place of the digits that follow.
        }
    // Decimals missing up to the scale are added as zeros: scale 2 and "1.5" give "150", count 3.
    const int padding = kept_fraction - number.count[1] > 0 ? kept_fraction - number.count[1] : 0;
    count = whole_count + kept;
    // A zero value returns no digits and skips the padding; encoders then fill the field with zero
    // digits only.
    if (count == 0)
        return ENCODED;
    count += padding;
    // The limit is checked after the padding, so decimals the text leaves out still count against
    // most.
    if (count > most)
        return ENCODE_TOO_MANY_DIGITS;
    char* at = digits;
    for (int k = 0; k < whole_count; ++k)
        *at++ = whole[k];
    for (int k = 0; k < kept; ++k)
        *at++ = fraction[k];
    for (int k = 0; k < padding; ++k)
        *at++ = '0';
    return ENCODED;
}

// The sign nibble written for the field.
unsigned sign_nibble(const field_shape& shape, bool negative)
{
    // Unsigned fields get F, signed ones C or D, the nibbles decode_zoned and decode_packed read
    // back.
    if (shape.sign == SIGN_NONE)
        return 0xF;
    return negative ? 0xD : 0xC;
}

encode_status encode_zoned(const field_shape& shape, const parsed_number& number,
                           unsigned char* out)
{
    char digits[32];
    int count = 0;
    encode_status status = unscaled_digits(number, shape, shape.digits, digits, count);
    if (status != ENCODED)
        return status;
    unsigned char* at = out;
    if (shape.sign == SIGN_LEADING_SEPARATE)
        *at++ = number.negative ? ebcdic_minus : ebcdic_plus;
    unsigned char* first = at;
    // Zero digits to the left fill the PICTURE's width, then each digit with zone F.
    for (int i = 0; i < shape.digits - count; ++i)
        *at++ = 0xF0;
    for (int i = 0; i < count; ++i)
        *at++ = static_cast<unsigned char>(0xF0 | (digits[i] - '0'));
    if (shape.sign == SIGN_TRAILING_SEPARATE)
        *at++ = number.negative ? ebcdic_minus : ebcdic_plus;
    // The overpunch takes the first digit byte for a leading sign and the last for a trailing or
    // absent one; separate signs leave no byte to punch.
    unsigned char* punched = shape.sign == SIGN_LEADING ? first
                             : shape.sign == SIGN_TRAILING || shape.sign == SIGN_NONE
                                 ? first + shape.digits - 1
                                 : nullptr;
    if (punched != nullptr)
        *punched = static_cast<unsigned char>((sign_nibble(shape, number.negative) << 4) |
                                              (*punched & 0x0F));
    return ENCODED;
}

encode_status encode_packed(const field_shape& shape, const parsed_number& number,
                            unsigned char* out)
{
    char digits[32];
    int count = 0;
    encode_status status = unscaled_digits(number, shape, shape.digits, digits, count);
    if (status != ENCODED)
        return status;
    const int nibbles = static_cast<int>(shape.size) * 2;
    // Zeroing first makes every nibble left of the digits a zero, and lets the loop OR each nibble
    // in.
    std::memset(out, 0, shape.size);
    // Digits right-aligned before the sign nibble.
    for (int i = 0; i < count; ++i) {
        // The last nibble, nibbles - 1, is the sign; digits end just before it. Example: size 3
        // and "123" fill nibbles 2 to 4, so the bytes are 00 12 3C when signed.
        int position = nibbles - 1 - count + i;
        unsigned value = static_cast<unsigned>(digits[i] - '0');
        out[position / 2] |= static_cast<unsigned char>(position % 2 == 0 ? value << 4 : value);
    }
    out[shape.size - 1] |= static_cast<unsigned char>(sign_nibble(shape, number.negative));
    return ENCODED;
}

encode_status encode_binary(const field_shape& shape, const parsed_number& number,
                            unsigned char* out)
{
    char digits[32];
    int count = 0;
    // Fields that are not FIELD_BINARY are bounded only by 20 digits, as many as a 64-bit value
    // can have; the range check below decides the rest.
    int most = shape.kind == FIELD_BINARY ? shape.digits : 20;
    encode_status status = unscaled_digits(number, shape, most, digits, count);
    if (status != ENCODED)
        return status;
    std::uint64_t magnitude = 0;
    for (int i = 0; i < count; ++i) {
        std::uint64_t digit = static_cast<std::uint64_t>(digits[i] - '0');
        // Refuses before the multiply would pass 2^64 - 1.
        if (magnitude > (~std::uint64_t{0} - digit) / 10)
            return ENCODE_OUT_OF_RANGE;
        magnitude = magnitude * 10 + digit;
    }
    const unsigned bits = shape.size * 8;
    std::uint64_t raw;
    if (shape.sign == SIGN_NONE) {
        if (bits < 64 && magnitude >> bits != 0)
            return ENCODE_OUT_OF_RANGE;
        raw = magnitude;
    } else {
        // Example: size 2 gives 32768: "-32768" fits, "32768" is out of range.
        std::uint64_t limit = std::uint64_t{1} << (bits - 1); // |most negative|
        if (magnitude > limit || (!number.negative && magnitude == limit))
            return ENCODE_OUT_OF_RANGE;
        raw = number.negative ? ~magnitude + 1 : magnitude;
    }
    write_big_endian(raw, shape.size, out);
    return ENCODED;
}

encode_status encode_hex_float(const field_shape& shape, const char* text, std::size_t length,
                               const parsed_number& number, unsigned char* out)
{
    char copy[longest_number_text + 1];
    if (length > longest_number_text)
        return ENCODE_OUT_OF_RANGE;
    // strtold needs a terminated string; the length was checked against the copy's room first.
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    long double value = std::fabs(std::strtold(copy, nullptr));
    const int fraction_bits = shape.size == 4 ? 24 : 56;
    // The sign bit comes from the parsed flag, so "-0" keeps it.
    std::uint64_t raw = number.negative ? std::uint64_t{1} << (shape.size * 8 - 1) : 0;
    if (value != 0) {
        int power = 0;
        long double mantissa = std::frexp(value, &power); // [0.5, 1) * 2^power
        // The exponent is power / 4 rounded up for both signs, so power - 4 * exponent is in [-3,
        // 0]. Example: 1.0 gives mantissa 0.5 and power 1, exponent 1, fraction 1/16, bits 2^20,
        // bytes 41 10 00 00 for size 4.
        int exponent = power >= 0 ? (power + 3) / 4 : -((-power) / 4);
        long double fraction = std::ldexp(mantissa, power - 4 * exponent); // [1/16, 1)
        std::uint64_t bits =
            static_cast<std::uint64_t>(std::llround(std::ldexp(fraction, fraction_bits)));
        // Rounding can carry the fraction up to 1; shifting one hexadecimal digit out and adding
        // one to the exponent restores the range.
        if (bits >> fraction_bits != 0) {
            bits >>= 4;
            ++exponent;
        }
        if (exponent + 64 > 127 || exponent + 64 < 0)
            return ENCODE_OUT_OF_RANGE;
        raw |= static_cast<std::uint64_t>(exponent + 64) << fraction_bits | bits;
    }
    write_big_endian(raw, shape.size, out);
    return ENCODED;
}

} // namespace

void text_page_from_latin1(const unsigned char to_latin1[256], const unsigned char from_latin1[256],
                           text_page& page)
{
    std::uint32_t characters[256];
    int same_as[256];
    for (int byte = 0; byte < 256; ++byte) {
        // canonical is the byte from_latin1 gives for this byte's character; when it is another
        // byte that reads as the same character, this byte is a duplicate.
        unsigned char character = to_latin1[byte];
        unsigned char canonical = from_latin1[character];
        same_as[byte] = -1;
        characters[byte] = character;
        if (canonical != byte && to_latin1[canonical] == character) {
            same_as[byte] = canonical;
            // The duplicate enters the tables as unassigned_character, then takes the canonical
            // byte's UTF-8 below, so it still reads as the character while the canonical byte is
            // what the character writes back as.
            characters[byte] = unassigned_character;
        }
    }
    build_utf8_tables(characters, page.encoder, page.decoder);
    for (int byte = 0; byte < 256; ++byte)
        if (same_as[byte] >= 0) {
            page.encoder.utf8[byte] = page.encoder.utf8[same_as[byte]];
            page.encoder.length[byte] = page.encoder.length[same_as[byte]];
        }
    page.blank = static_cast<unsigned char>(page.decoder.byte_of[0x20]);
}

bool text_page_from_characters(const std::uint32_t characters[256], text_page& page)
{
    if (!build_utf8_tables(characters, page.encoder, page.decoder))
        return false;
    // A page without a byte for the space character falls back to 0x40 as its blank.
    page.blank = page.decoder.byte_of[0x20] == no_ebcdic_byte
                     ? 0x40
                     : static_cast<unsigned char>(page.decoder.byte_of[0x20]);
    return true;
}

int decode_number(const field_shape& shape, const unsigned char* bytes, char* out)
{
    switch (shape.kind) {
    case FIELD_ZONED:
        return decode_zoned(shape, bytes, out);
    case FIELD_PACKED:
        return decode_packed(shape, bytes, out);
    case FIELD_BINARY:
    case FIELD_NATIVE:
        return decode_binary(shape, bytes, out);
    case FIELD_HEX_FLOAT:
        return decode_hex_float(shape, bytes, out);
    default:
        return -1;
    }
}

int decode_text(const unsigned char* bytes, std::uint32_t size, const text_page& page,
                bool keep_blanks, char* out)
{
    // Trailing blanks only; blanks inside or before the text are kept. A field of blanks alone
    // decodes to length 0.
    if (!keep_blanks)
        while (size > 0 && bytes[size - 1] == page.blank)
            --size;
    char* at = out;
    for (std::uint32_t i = 0; i < size; ++i) {
        unsigned length = page.encoder.length[bytes[i]];
        if (length == 0)
            return -1;
        std::uint32_t utf8 = page.encoder.utf8[bytes[i]];
        // The UTF-8 bytes are packed first byte lowest, so shifting by 8 emits them in order.
        for (unsigned k = 0; k < length; ++k, utf8 >>= 8)
            *at++ = static_cast<char>(utf8 & 0xFF);
    }
    return static_cast<int>(at - out);
}

const char* encode_problem(encode_status status)
{
    switch (status) {
    case ENCODED:
        return "encoded";
    case ENCODE_NOT_A_NUMBER:
        return "is not a number";
    case ENCODE_TOO_MANY_DIGITS:
        return "has more digits than its PICTURE";
    case ENCODE_TOO_MANY_DECIMALS:
        return "has more decimals than its PICTURE";
    case ENCODE_NEGATIVE:
        return "is negative, and its PICTURE has no sign";
    case ENCODE_OUT_OF_RANGE:
        return "is out of the range of its bytes";
    case ENCODE_TOO_LONG:
        return "is longer than its field";
    case ENCODE_UNMAPPED:
        return "holds a character the code page does not have";
    case ENCODE_MALFORMED:
        return "is not UTF-8";
    }
    // Reached only for a value outside the enum's named ones.
    return "cannot be encoded";
}

encode_status encode_number(const field_shape& shape, const char* text, std::size_t length,
                            unsigned char* out)
{
    parsed_number number;
    if (!parse_number(text, length, number))
        return ENCODE_NOT_A_NUMBER;
    // Checked before the kind, so "-0" for an unsigned field is refused as negative whatever its
    // kind.
    if (number.negative && shape.sign == SIGN_NONE)
        return ENCODE_NEGATIVE;
    switch (shape.kind) {
    case FIELD_ZONED:
        return encode_zoned(shape, number, out);
    case FIELD_PACKED:
        return encode_packed(shape, number, out);
    case FIELD_BINARY:
    case FIELD_NATIVE:
        return encode_binary(shape, number, out);
    case FIELD_HEX_FLOAT:
        // Hex floats take the text as well, for strtold; the other encoders use only the parsed
        // digits.
        return encode_hex_float(shape, text, length, number, out);
    default:
        return ENCODE_NOT_A_NUMBER;
    }
}

encode_status encode_text(const char* text, std::size_t length, const text_page& page,
                          unsigned char* out, std::uint32_t size, unsigned char* scratch)
{
    // Transcoding into scratch first leaves out untouched when the text is refused.
    transcode_result result =
        utf8_to_ebcdic(reinterpret_cast<const unsigned char*>(text), length, scratch, page.decoder);
    if (result.stop == TRANSCODE_UNMAPPED)
        return ENCODE_UNMAPPED;
    if (result.stop != TRANSCODE_DONE)
        return ENCODE_MALFORMED;
    if (result.written > size)
        return ENCODE_TOO_LONG;
    if (result.written != 0) // scratch may be null for an empty text
        std::memcpy(out, scratch, result.written);
    // The rest of the field is filled with the page's blank: size 5 and 3 bytes written leave 2
    // blanks.
    std::memset(out + result.written, page.blank, size - result.written);
    return ENCODED;
}
