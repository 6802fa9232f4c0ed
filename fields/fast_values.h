// The fast way for the usual numbers: zoned and packed numbers of up to 15
// digits (zoned: 16 when read) whose scale is from 0 to 15, and binary ones,
// read and written eight bytes at a time, inline for the row loops.
//
// The results are exactly those of decode_number and encode_number, which
// stay the reference; where those would refuse a value, these refuse it too,
// and the caller goes the general way for its message.
#pragma once

#include "values.h"

#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace fast_values {

constexpr unsigned char ebcdic_plus = 0x4E;
constexpr unsigned char ebcdic_minus = 0x60;

constexpr bool little_endian = std::endian::native == std::endian::little;
constexpr std::uint64_t low_nibbles = 0x0F0F0F0F0F0F0F0Fu;
constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0u;
constexpr std::uint64_t ascii_zeros = 0x3030303030303030u;

inline std::uint64_t load8(const unsigned char* bytes)
{
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    return word;
}

inline std::uint64_t byte_swap(std::uint64_t word)
{
    return __builtin_bswap64(word);
}

inline void store8(void* to, std::uint64_t word)
{
    std::memcpy(to, &word, 8);
}

// The count bytes at bytes (1 to 8) as the last count bytes in memory of a
// word; the bytes before them are garbage. Reads within [begin, end) only.
inline std::uint64_t load_right(const unsigned char* bytes, std::uint32_t count,
                                const unsigned char* begin, const unsigned char* end)
{
    if ((bytes - begin) + count >= 8)
        return load8(bytes + count - 8);
    if (end - bytes >= 8)
        return load8(bytes) << (8 * (8 - count));
    std::uint64_t word = 0;
    for (std::uint32_t k = 0; k < count; ++k)
        word |= std::uint64_t{bytes[k]} << (8 * (8 - count + k));
    return word;
}

// A mask of the first count bytes in memory (0 to 8).
inline std::uint64_t first_bytes(unsigned count)
{
    return count >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * count)) - 1;
}

// The nibbles of a 32-bit value, one a byte, the most significant first in
// memory.
inline std::uint64_t spread_nibbles(std::uint64_t value)
{
    value = (value | value << 16) & 0x0000FFFF0000FFFFu;
    value = (value | value << 8) & 0x00FF00FF00FF00FFu;
    value = (value | value << 4) & low_nibbles;
    return byte_swap(value);
}

// The number whose nsig significant digits end at digits_end, as text at
// at: format_decimal's result, by fixed-size copies. digits_end has 32 digits
// before it ('0' before the significant ones) and 32 bytes of room after.
inline char* put_decimal(char* at, bool negative, const char* digits_end, int nsig, int scale)
{
    *at = '-';
    at += negative;
    if (scale <= 0) {
        if (nsig == 0) {
            *at = '0';
            return at + 1;
        }
        std::memcpy(at, digits_end - nsig, 32);
        at += nsig;
        std::memset(at, '0', 32);
        return at - scale;
    }
    const int whole = nsig > scale ? nsig - scale : 1;
    std::memcpy(at, digits_end - scale - whole, 32);
    at += whole;
    *at++ = '.';
    std::memcpy(at, digits_end - scale, 32);
    return at + scale;
}

// Sixteen bytes in two words, the first eight in first, with the first
// count (0 to 15) left out: what follows moves to the front.
inline void drop_front(std::uint64_t& first, std::uint64_t& second, unsigned count)
{
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 u128;
    const u128 both = (static_cast<u128>(second) << 64 | first) >> (8 * count);
    first = static_cast<std::uint64_t>(both);
    second = static_cast<std::uint64_t>(both >> 64);
#else
    const unsigned bits = 8 * count;
    const std::uint64_t a = bits >= 64 ? second : first;
    const std::uint64_t b = bits >= 64 ? 0 : second;
    const unsigned shift = bits & 63;
    first = a >> shift | (b << 1) << (63 - shift);
    second = b >> shift;
#endif
}

// The 16 nibbles of value as text, the most significant first: the first
// eight in first, the others in second.
inline void digit_text(std::uint64_t value, std::uint64_t& first, std::uint64_t& second)
{
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(byte_swap(value)));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
    const __m128i text =
        _mm_or_si128(_mm_unpacklo_epi8(high, _mm_and_si128(bytes, nibble)), _mm_set1_epi8('0'));
    first = static_cast<std::uint64_t>(_mm_cvtsi128_si64(text));
    second = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)));
#else
    first = spread_nibbles(value >> 32) | ascii_zeros;
    second = spread_nibbles(value & 0xFFFFFFFFu) | ascii_zeros;
#endif
}

// put_decimal for 16 digits in two words of text (first the most
// significant): stored from the words, never read back from memory. scale
// is at most 15; out has room for 48 bytes more than the text.
inline char* put_digits(char* at, bool negative, std::uint64_t first, std::uint64_t second,
                        int nsig, int scale)
{
    *at = '-';
    at += negative;
    if (scale <= 0) {
        const int shown = nsig > 0 ? nsig : 1;
        drop_front(first, second, static_cast<unsigned>(16 - shown));
        store8(at, first);
        store8(at + 8, second);
        at += shown;
        if (nsig == 0)
            return at;
        for (int i = 0; i < 32; i += 8)
            store8(at + i, ascii_zeros);
        return at - scale;
    }
    const int whole = nsig > scale ? nsig - scale : 1;
    std::uint64_t a = first, b = second;
    drop_front(a, b, static_cast<unsigned>(16 - whole - scale));
    store8(at, a);
    store8(at + 8, b);
    at += whole;
    *at++ = '.';
    drop_front(first, second, static_cast<unsigned>(16 - scale));
    store8(at, first);
    store8(at + 8, second);
    return at + scale;
}

// Whether a sign nibble is one the field may have (A to F, B and D
// negative, not for an unsigned field), without a branch: signs come in no
// order, and a mispredicted branch costs more than the whole number.
inline bool sign_fits(const field_shape& shape, unsigned nibble, bool& negative)
{
    negative = ((0x2800u >> nibble) & 1u) != 0;
    const unsigned refused = negative & (shape.sign == SIGN_NONE);
    return (((0xFC00u >> nibble) & ~refused) & 1u) != 0;
}

inline int fast_packed(const field_shape& shape, const unsigned char* bytes,
                       const unsigned char* begin, const unsigned char* end, char* out)
{
    const std::uint32_t size = shape.size;
    const std::uint64_t raw = byte_swap(load_right(bytes, size, begin, end)) & first_bytes(size);
    const std::uint64_t digits = raw >> 4;
    // A nibble above 9 carries when 6 is added to it.
    constexpr std::uint64_t sixes = 0x0666666666666666u;
    if ((((digits + sixes) ^ digits ^ sixes) & 0x1111111111111110u) != 0)
        return -1;
    bool negative;
    const bool fits = sign_fits(shape, static_cast<unsigned>(raw & 0xF), negative);
    const int nibbles = static_cast<int>(size) * 2 - 1;
    if (!fits || (nibbles > shape.digits && (digits >> (4 * (nibbles - 1))) != 0))
        return -1;
    const int nsig = (67 - std::countl_zero(digits)) / 4;
    std::uint64_t first, second;
    digit_text(digits, first, second);
    return static_cast<int>(put_digits(out, negative, first, second, nsig, shape.scale) - out);
}

inline int fast_zoned(const field_shape& shape, const unsigned char* bytes,
                      const unsigned char* begin, const unsigned char* end, char* out)
{
    std::uint32_t count = shape.size;
    bool negative = false, fits = true;
    const bool separate =
        shape.sign == SIGN_LEADING_SEPARATE || shape.sign == SIGN_TRAILING_SEPARATE;
    if (separate) {
        const unsigned char mark =
            shape.sign == SIGN_LEADING_SEPARATE ? bytes[0] : bytes[count - 1];
        if (mark != ebcdic_plus && mark != ebcdic_minus)
            return -1;
        negative = mark == ebcdic_minus;
        bytes += shape.sign == SIGN_LEADING_SEPARATE;
        --count;
    }
    // The digits right-aligned in 16 bytes, first and last, zero digits before.
    std::uint64_t first = high_nibbles, last;
    if (count > 8) {
        last = load8(bytes + count - 8);
        first = load8(bytes) << (8 * (16 - count)) | (high_nibbles & first_bytes(16 - count));
    } else {
        last = load_right(bytes, count, begin, end) & ~first_bytes(8 - count);
        last |= high_nibbles & first_bytes(8 - count);
    }
    if (!separate) {
        // The zone of the byte that holds the sign, set to F for the check.
        const int at = shape.sign == SIGN_LEADING ? 16 - static_cast<int>(count) : 15;
        const int shift = 8 * (at & 7) + 4;
        fits = sign_fits(shape, static_cast<unsigned>((at < 8 ? first : last) >> shift) & 0xF,
                         negative);
        const std::uint64_t zone = std::uint64_t{0xF} << shift;
        first |= at < 8 ? zone : 0;
        last |= at < 8 ? 0 : zone;
    }
    if (!fits || (first & last & high_nibbles) != high_nibbles)
        return -1;
    first &= low_nibbles;
    last &= low_nibbles;
    if ((((first + 0x0606060606060606u) | (last + 0x0606060606060606u)) & high_nibbles) != 0)
        return -1;
    // The leading zeros counted without a branch, not even the one that
    // countr_zero takes for 0: the top bit is never a digit's.
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    const int first_zeros = std::countr_zero(first | top) / 8 + (first == 0);
    const int more = -(first_zeros >> 3); // all ones when first is all zeros
    const int nsig = 16 - first_zeros - ((std::countr_zero(last | top) / 8 + (last == 0)) & more);
    return static_cast<int>(
        put_digits(out, negative, first | ascii_zeros, last | ascii_zeros, nsig, shape.scale) -
        out);
}

// Two digits per value below 100.
struct digit_pair_table {
    char text[200];
    constexpr digit_pair_table() : text()
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr digit_pair_table two_digits;

inline int fast_binary(const field_shape& shape, const unsigned char* bytes,
                       const unsigned char* begin, const unsigned char* end, char* out)
{
    const std::uint32_t size = shape.size;
    std::uint64_t raw = byte_swap(load_right(bytes, size, begin, end)) & first_bytes(size);
    bool negative = false;
    if (shape.sign != SIGN_NONE) {
        const unsigned bits = size * 8;
        if (bits < 64 && (raw >> (bits - 1)) != 0)
            raw |= ~std::uint64_t{0} << bits;
        negative = (raw >> 63) != 0;
        if (negative)
            raw = ~raw + 1;
    }
    alignas(8) char text[64];
    for (int i = 0; i < 64; i += 8)
        store8(text + i, ascii_zeros);
    char* at = text + 32;
    std::uint64_t value = raw;
    while (value >= 100) {
        at -= 2;
        std::memcpy(at, two_digits.text + 2 * (value % 100), 2);
        value /= 100;
    }
    at -= 2;
    std::memcpy(at, two_digits.text + 2 * value, 2);
    int nsig = static_cast<int>(text + 32 - at);
    nsig -= raw < 10 ? (raw == 0 ? 2 : 1) : *at == '0';
    return static_cast<int>(put_decimal(out, negative, text + 32, nsig, shape.scale) - out);
}

// Per byte of a word of text, nonzero where it is not a digit.
inline std::uint64_t non_digits(std::uint64_t word)
{
    return ((word & high_nibbles) ^ ascii_zeros) |
           (((word & low_nibbles) + 0x0606060606060606u) & high_nibbles);
}

// The first count digits (0 to 8) of a word of text, as nibbles.
inline std::uint64_t pack_digits(std::uint64_t word, int count)
{
    if (count == 0)
        return 0;
    std::uint64_t value = byte_swap(word & low_nibbles) >> (8 * (8 - count));
    value = (value | value >> 4) & 0x00FF00FF00FF00FFu;
    value = (value | value >> 8) & 0x0000FFFF0000FFFFu;
    return (value | value >> 16) & 0xFFFFFFFFu;
}

// The run of digits at text (before end) as nibbles; returns its length, or
// 17 when it is longer than 16. The 16 bytes from text may be read when
// they lie before limit.
inline int read_digits(const char* text, const char* end, const char* limit, std::uint64_t& value)
{
    if (limit - text >= 16) {
        const std::uint64_t first = load8(reinterpret_cast<const unsigned char*>(text));
        const std::uint64_t second = load8(reinterpret_cast<const unsigned char*>(text) + 8);
        const int first_count = std::countr_zero(non_digits(first)) / 8;
        const int count =
            first_count < 8 ? first_count : 8 + std::countr_zero(non_digits(second)) / 8;
        // All sixteen as nibbles, those past the digits shifted out.
#if defined(__SSE2__) && defined(__x86_64__)
        const __m128i digits = _mm_and_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), _mm_set1_epi8(0x0F));
        const __m128i pairs =
            _mm_and_si128(_mm_or_si128(_mm_slli_epi16(digits, 4), _mm_srli_epi16(digits, 8)),
                          _mm_set1_epi16(0x00FF));
        const std::uint64_t both = byte_swap(
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(pairs, pairs))));
#else
        const std::uint64_t both = pack_digits(first, 8) << 32 | pack_digits(second, 8);
#endif
        value = count == 0 ? 0 : both >> (4 * (16 - count));
        if (count <= end - text)
            return count < 16 ? count : 17;
    }
    value = 0;
    int count = 0;
    for (; text < end && static_cast<unsigned char>(*text - '0') <= 9; ++text) {
        if (++count > 16)
            return 17;
        value = value << 4 | static_cast<unsigned>(*text - '0');
    }
    return count;
}

// The count of significant digits of nibbles.
inline int nibble_digits(std::uint64_t value)
{
    return (67 - std::countl_zero(value)) / 4;
}

} // namespace fast_values

// Whether decode_number_fast takes the field.
inline bool decodes_fast(const field_shape& shape)
{
    if (!fast_values::little_endian || shape.scale < -32 || shape.scale > 15)
        return false;
    switch (shape.kind) {
    case FIELD_PACKED:
        return shape.size <= 8;
    case FIELD_ZONED:
        return shape.size -
                   (shape.sign == SIGN_LEADING_SEPARATE || shape.sign == SIGN_TRAILING_SEPARATE) <=
               16;
    case FIELD_BINARY:
    case FIELD_NATIVE:
        return shape.size <= 8;
    default:
        return false;
    }
}

// As decode_number, for a field decodes_fast takes, whose bytes lie within
// [begin, end): it may read up to eight bytes there around the field, never
// outside. out has room for the text and 32 bytes more.
inline int decode_number_fast(const field_shape& shape, const unsigned char* bytes,
                              const unsigned char* begin, const unsigned char* end, char* out)
{
    switch (shape.kind) {
    case FIELD_PACKED:
        return fast_values::fast_packed(shape, bytes, begin, end, out);
    case FIELD_ZONED:
        return fast_values::fast_zoned(shape, bytes, begin, end, out);
    default:
        return fast_values::fast_binary(shape, bytes, begin, end, out);
    }
}

// Whether encode_number_fast takes the field: zoned (without a separate
// sign) or packed, up to 15 digits, a scale from 0 to 15.
inline bool encodes_fast(const field_shape& shape)
{
    if (!fast_values::little_endian || shape.scale < 0 || shape.scale > 15 || shape.digits > 15)
        return false;
    if (shape.kind == FIELD_PACKED)
        return shape.size <= 8;
    return shape.kind == FIELD_ZONED && shape.size <= 15 &&
           (shape.sign == SIGN_NONE || shape.sign == SIGN_TRAILING || shape.sign == SIGN_LEADING);
}

// Reads the number at text (up to end; bytes up to limit may be read) and
// writes it into the field at out, which may be written up to 8 bytes past
// the field. Returns where the
// number's text ends, or nullptr when the text is not a plain number that fits
// the field as it is (then encode_number says why, or writes it if it can).
inline const char* encode_number_fast(const field_shape& shape, const char* text, const char* end,
                                      const char* limit, unsigned char* out)
{
    using namespace fast_values;
    // The sign without a branch: signs come in no order.
    const char lead = text < limit ? *text : '\0';
    const bool negative = lead == '-';
    const char* at = text + ((text < end) & (negative | (lead == '+')));
    if (negative & (shape.sign == SIGN_NONE))
        return nullptr;
    std::uint64_t whole = 0, fraction = 0;
    const int digits = read_digits(at, end, limit, whole);
    at += digits;
    int decimals = 0;
    if (at < end && *at == '.') {
        ++at;
        decimals = read_digits(at, end, limit, fraction);
        at += decimals;
    }
    if (digits > 16 || decimals > 16 || digits + decimals == 0)
        return nullptr;
    // The decimals at the field's scale: past it only zeros.
    const int scale = shape.scale;
    if (decimals > scale) {
        const int past = decimals - scale;
        if (past < 16 ? (fraction & ((std::uint64_t{1} << (4 * past)) - 1)) != 0 : fraction != 0)
            return nullptr;
        fraction = past < 16 ? fraction >> (4 * past) : 0;
    } else {
        fraction <<= 4 * (scale - decimals);
    }
    if (whole != 0 && nibble_digits(whole) + scale > shape.digits)
        return nullptr;
    const std::uint64_t value = whole << (4 * scale) | fraction;
    if (nibble_digits(value) > shape.digits)
        return nullptr;
    const std::uint64_t sign = shape.sign == SIGN_NONE ? 0xF : 0xC | std::uint64_t{negative};
    const unsigned size = shape.size;
    if (shape.kind == FIELD_PACKED) {
        store8(out, byte_swap((value << 4 | sign) << (8 * (8 - size))));
        return at;
    }
    std::uint64_t first = spread_nibbles(value >> 32) | high_nibbles;
    std::uint64_t last = spread_nibbles(value & 0xFFFFFFFFu) | high_nibbles;
    const unsigned punched = shape.sign == SIGN_LEADING ? 16 - size : 15;
    const unsigned shift = 8 * (punched & 7) + 4;
    const std::uint64_t zone = ~((0xF ^ sign) << shift); // the zone F made the sign
    first &= punched < 8 ? zone : ~std::uint64_t{0};
    last &= punched < 8 ? ~std::uint64_t{0} : zone;
    if (size > 8) {
        store8(out, first >> (8 * (16 - size)));
        store8(out + size - 8, last);
    } else {
        store8(out, last >> (8 * (8 - size)));
    }
    return at;
}
