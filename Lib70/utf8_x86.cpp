// x86 kernels of the UTF-8 conversions. As in kernels_x86.cpp, this file is
// compiled for the baseline CPU and the wider instructions appear only in
// functions with a target attribute, called after the CPU check.
#if defined(__x86_64__) || defined(__i386__)

#include "kernels.h"
#include "utf8_kernels.h"

#include <cpuid.h>
#include <cstring>
#include <immintrin.h>

namespace {

// ---- AVX2 ------------------------------------------------------------------

#define AVX2_TARGET __attribute__((target("avx2,popcnt")))

// Table look-ups by shuffles of sixteen-byte rows, telescoped as in
// translate_32 of kernels_x86.cpp: after shuffle k the index has had 16
// added k times with saturation, so that row X[k] = row (7 - k) ^ row (8 - k)
// counts for the bytes whose high nibble is at most 7 - k. The bytes from
// 0x80 on go the same way with their top bit flipped, through the upper rows.
struct shuffle_rows {
    __m256i low[8];
    __m256i high[8];
};

AVX2_TARGET __attribute__((always_inline)) inline __m256i table_row(const std::uint8_t* table,
                                                                    int row)
{
    return _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * row)));
}

// The rows of a table of 128 bytes, or of 256 with upper.
AVX2_TARGET __attribute__((always_inline)) inline shuffle_rows make_rows(const std::uint8_t* table,
                                                                         bool upper)
{
    shuffle_rows rows;
    for (int k = 0; k < 8; ++k) {
        rows.low[k] = k == 0 ? table_row(table, 7)
                             : _mm256_xor_si256(table_row(table, 7 - k), table_row(table, 8 - k));
        rows.high[k] = !upper ? _mm256_setzero_si256()
                       : k == 0
                           ? table_row(table, 15)
                           : _mm256_xor_si256(table_row(table, 15 - k), table_row(table, 16 - k));
    }
    return rows;
}

AVX2_TARGET __attribute__((always_inline)) inline __m256i
look_up(__m256i bytes, const shuffle_rows& rows, bool upper)
{
    const __m256i step = _mm256_set1_epi8(0x10);
    __m256i low = bytes;
    __m256i high = _mm256_xor_si256(bytes, _mm256_set1_epi8(static_cast<char>(0x80)));
    // Two sums, so that the two halves' chains of XORs run side by side.
    __m256i from_low = _mm256_setzero_si256(), from_high = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        from_low = _mm256_xor_si256(from_low, _mm256_shuffle_epi8(rows.low[k], low));
        low = _mm256_adds_epu8(low, step);
        if (upper) {
            from_high = _mm256_xor_si256(from_high, _mm256_shuffle_epi8(rows.high[k], high));
            high = _mm256_adds_epu8(high, step);
        }
    }
    return upper ? _mm256_xor_si256(from_low, from_high) : from_low;
}

// Shuffles that pack to the front the bytes of 8 characters of at most two
// bytes as 16 (by which of them have two), or of 4 characters as 32-bit
// words (by their lengths; see pack_index).
struct pack_tables {
    alignas(16) unsigned char pairs[256][16];
    alignas(16) unsigned char words[256][16];
};

constexpr pack_tables make_pack_tables()
{
    pack_tables tables{};
    for (unsigned index = 0; index < 256; ++index) {
        unsigned out = 0;
        for (unsigned c = 0; c < 8; ++c) {
            tables.pairs[index][out++] = static_cast<unsigned char>(2 * c);
            if (index >> c & 1)
                tables.pairs[index][out++] = static_cast<unsigned char>(2 * c + 1);
        }
        while (out < 16)
            tables.pairs[index][out++] = 0x80;
        const unsigned fields[4] = {index & 3, (index >> 4) & 3, (index >> 2) & 3, index >> 6};
        out = 0;
        for (unsigned word = 0; word < 4; ++word) {
            const unsigned length = fields[word] == 0 ? 1 : fields[word] == 1 ? 2 : 3;
            for (unsigned k = 0; k < length; ++k)
                tables.words[index][out++] = static_cast<unsigned char>(4 * word + k);
        }
        while (out < 16)
            tables.words[index][out++] = 0x80;
    }
    return tables;
}

constexpr pack_tables packing = make_pack_tables();

// The index of 4 words' lengths, from the top bits of their 16 bytes: 2 bits
// per word (0, 1 or 3 for 1, 2 or 3 bytes), words 0, 2, 1, 3 from the low end.
inline unsigned pack_index(unsigned top_bits)
{
    const unsigned lengths = (top_bits >> 1) & 0x3333;
    return (lengths | lengths >> 6) & 0xFF;
}

// Stores bytes shuffled to the front by pattern; returns length.
AVX2_TARGET __attribute__((always_inline)) inline std::size_t
store_packed(__m128i bytes, const unsigned char* pattern, std::size_t length, unsigned char* output)
{
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output), _mm_shuffle_epi8(bytes, shuffle));
    return length;
}

// EBCDIC to UTF-8, 32 bytes at a time. The first bytes of their UTF-8 come
// from one look-up; if all are below 0x80, they are the output. Else, when
// none has three bytes, a second look-up gives the second bytes, and the
// pairs are packed 8 characters at a time. A block with a character of three
// bytes or an unassigned byte gathers each byte's UTF-8 as a 32-bit word
// (utf8_marked), whose top bits say how many bytes it has (the first and
// second byte's are set from two bytes on, the third's for three) and
// whether the byte is unassigned (the fourth's), and packs them 4 words at a
// time.
AVX2_TARGET __attribute__((noinline)) std::size_t gather_block(const unsigned char* input,
                                                               const utf8_encoder_table& table,
                                                               unsigned char* output,
                                                               bool& unassigned)
{
    const int* words = reinterpret_cast<const int*>(table.utf8_marked);
    __m256i word[4];
    unsigned top_bits[4];
    for (int k = 0; k < 4; ++k) {
        const __m256i bytes =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(input + 8 * k)));
        word[k] = _mm256_i32gather_epi32(words, bytes, 4);
        top_bits[k] = static_cast<unsigned>(_mm256_movemask_epi8(word[k]));
    }
    unassigned = ((top_bits[0] | top_bits[1] | top_bits[2] | top_bits[3]) & 0x88888888) != 0;
    if (unassigned)
        return 0; // the reference stops at it
    std::size_t written = 0;
    for (int k = 0; k < 4; ++k)
        for (int half = 0; half < 2; ++half) {
            const unsigned bits = (top_bits[k] >> (16 * half)) & 0xFFFF;
            const __m128i lane =
                half ? _mm256_extracti128_si256(word[k], 1) : _mm256_castsi256_si128(word[k]);
            written += store_packed(lane, packing.words[pack_index(bits)],
                                    4 + static_cast<std::size_t>(__builtin_popcount(bits & 0x6666)),
                                    output + written);
        }
    return written;
}

// The first and second UTF-8 bytes of characters by their ISO-8859-1
// codes: from U+0080 on, 0xC0 + the code's top two bits and 0x80 + its low
// six; below it, the code (and a second byte that no one reads).
AVX2_TARGET __attribute__((always_inline)) inline void latin1_utf8(__m256i code, __m256i& first,
                                                                   __m256i& second)
{
    const __m256i lead =
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(code, 6), _mm256_set1_epi8(0x03)),
                        _mm256_set1_epi8(static_cast<char>(0xC0)));
    first = _mm256_blendv_epi8(code, lead, code);
    second = _mm256_or_si256(_mm256_and_si256(code, _mm256_set1_epi8(0x3F)),
                             _mm256_set1_epi8(static_cast<char>(0x80)));
}

// Part `part` (characters 8 * part to 8 * part + 7) of 32 characters
// unpacked within 128-bit lanes into two registers: the first holds parts 0
// and 2, the second parts 1 and 3.
AVX2_TARGET __attribute__((always_inline)) inline __m128i part_lane(const __m256i (&unpacked)[2],
                                                                    int part)
{
    const __m256i both = unpacked[part & 1];
    return part & 2 ? _mm256_extracti128_si256(both, 1) : _mm256_castsi256_si128(both);
}

// A part's 8 pairs of bytes packed to output, the second byte only of the
// characters in bits; returns the bytes written.
AVX2_TARGET __attribute__((always_inline)) inline std::size_t
store_pair_part(__m128i lane, unsigned bits, unsigned char* output)
{
    return store_packed(lane, packing.pairs[bits],
                        8 + static_cast<std::size_t>(__builtin_popcount(bits)), output);
}

// The UTF-8 of 32 characters of one or two bytes, whose codes (as looked up
// by to_utf8_avx2) have their top bits in wide: their pairs of bytes packed 8
// characters at a time, to output. Its stores end at most 2 * 24 + 16 bytes
// past output.
template <bool latin>
AVX2_TARGET __attribute__((always_inline)) inline void
store_pairs(__m256i bytes, __m256i code, unsigned wide, const shuffle_rows& second_rows,
            unsigned char* output)
{
    __m256i first = code, second;
    if (latin) {
        latin1_utf8(code, first, second);
    } else {
        second = look_up(bytes, second_rows, true);
    }
    // Characters 0-7 and 16-23, then 8-15 and 24-31, as pairs.
    const __m256i pairs[2] = {_mm256_unpacklo_epi8(first, second),
                              _mm256_unpackhi_epi8(first, second)};
    std::size_t stored = 0;
    for (int part = 0; part < 4; ++part)
        stored +=
            store_pair_part(part_lane(pairs, part), (wide >> (8 * part)) & 0xFF, output + stored);
}

// The UTF-8 of 32 characters whose ISO-8859-1 codes (by to_utf8_avx2) have
// their top bits in wide, where the bytes in odd are the page's one
// character beyond U+00FF, of three bytes (table.one_other): as store_pairs
// does, but the parts of 8 characters that hold such a byte are packed as
// 32-bit words of up to three bytes. Its stores end at most 3 * 24 + 12 + 16
// bytes past output, as the gathered ones; returns the bytes written.
AVX2_TARGET __attribute__((always_inline)) inline std::size_t
store_pairs_and_other(__m256i code, unsigned wide, unsigned odd, __m256i odd_bytes,
                      const utf8_encoder_table& table, unsigned char* output)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i multi = _mm256_cmpgt_epi8(zero, code); // from U+0080 on, or odd
    __m256i first, second;
    latin1_utf8(code, first, second);
    first = _mm256_blendv_epi8(first, _mm256_set1_epi8(static_cast<char>(table.other_utf8[0])),
                               odd_bytes);
    second = _mm256_blendv_epi8(second, _mm256_set1_epi8(static_cast<char>(table.other_utf8[1])),
                                odd_bytes);
    // Words read their lengths from the top bits: no second byte below U+0080.
    second = _mm256_and_si256(second, multi);
    const __m256i third =
        _mm256_and_si256(_mm256_set1_epi8(static_cast<char>(table.other_utf8[2])), odd_bytes);
    const __m256i pairs[2] = {_mm256_unpacklo_epi8(first, second),
                              _mm256_unpackhi_epi8(first, second)};
    const __m256i thirds[2] = {_mm256_unpacklo_epi8(third, zero),
                               _mm256_unpackhi_epi8(third, zero)};
    std::size_t stored = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i lane = part_lane(pairs, part);
        if (((odd >> (8 * part)) & 0xFF) == 0) {
            stored += store_pair_part(lane, (wide >> (8 * part)) & 0xFF, output + stored);
            continue;
        }
        const __m128i third_lane = part_lane(thirds, part);
        for (int half = 0; half < 2; ++half) {
            const __m128i words =
                half ? _mm_unpackhi_epi16(lane, third_lane) : _mm_unpacklo_epi16(lane, third_lane);
            const auto top_bits = static_cast<unsigned>(_mm_movemask_epi8(words));
            stored +=
                store_packed(words, packing.words[pack_index(top_bits)],
                             4 + static_cast<std::size_t>(__builtin_popcount(top_bits & 0x6666)),
                             output + stored);
        }
    }
    return stored;
}

// With latin, the one look-up is of each byte's ISO-8859-1 code, from which
// the UTF-8 of U+0080-U+00FF follows, and a byte whose code is latin1_other
// (one beyond U+00FF, or unassigned) is odd.
//
// A block with an odd byte (three bytes of UTF-8, or unassigned) converts
// the characters before it as one without, then that character alone, and
// the next block begins after it: so go the euro signs of Western text, one
// in hundreds of characters, without a gather. A block with more than
// odd_gathered of them is gathered.
constexpr int odd_gathered = 2;

template <bool latin>
AVX2_TARGET transcode_result to_utf8_avx2(const unsigned char* input, std::size_t count,
                                          unsigned char* output, const utf8_encoder_table& table)
{
    const shuffle_rows code_rows = make_rows(latin ? table.latin1 : table.first, true);
    const shuffle_rows second_rows = make_rows(table.second, true);
    const __m256i three = _mm256_set1_epi8(static_cast<char>(0xE0));
    const __m256i other = _mm256_set1_epi8(static_cast<char>(table.latin1_other));
    std::size_t i = 0, written = 0;
    // The next block is looked up before this one is converted, so that
    // the two overlap; its look-up is used when this one ends a whole block.
    __m256i next_bytes = _mm256_setzero_si256(), next_code = _mm256_setzero_si256();
    std::size_t next_at = 0;
    bool next_ready = false;
    // A block's stores of 16 bytes end at most 2 * 24 + 16 bytes after where
    // its output begins, the gathered ones 3 * 28 + 16, and a character
    // alone 4: within 3 * count while 34 bytes are left, as the output runs
    // at most 3 bytes per byte ahead.
    while (count - i >= 34) {
        const __m256i bytes = next_ready && next_at == i
                                  ? next_bytes
                                  : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + i));
        const __m256i code =
            next_ready && next_at == i ? next_code : look_up(bytes, code_rows, true);
        next_ready = count - i >= 66;
        if (next_ready) {
            next_at = i + 32;
            next_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + next_at));
            next_code = look_up(next_bytes, code_rows, true);
        }
        const auto wide = static_cast<unsigned>(_mm256_movemask_epi8(code));
        if (wide == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + written), code);
            written += 32;
            i += 32;
            continue;
        }
        // Beyond ISO-8859-1; or 0xE0 and up: three bytes, or unassigned (0xFF).
        const __m256i odd_bytes = latin ? _mm256_cmpeq_epi8(code, other)
                                        : _mm256_cmpeq_epi8(_mm256_and_si256(code, three), three);
        const auto odd = static_cast<unsigned>(_mm256_movemask_epi8(odd_bytes));
        // The characters of the block converted here.
        std::size_t taken = 32;
        if (latin && odd != 0 && table.one_other) {
            written += store_pairs_and_other(code, wide, odd, odd_bytes, table, output + written);
            i += 32;
            continue;
        }
        if (odd != 0) {
            if (__builtin_popcount(odd) > odd_gathered) {
                bool unassigned;
                written += gather_block(input + i, table, output + written, unassigned);
                if (unassigned)
                    break;
                i += 32;
                continue;
            }
            taken = static_cast<std::size_t>(__builtin_ctz(odd));
        }
        if (taken != 0) {
            store_pairs<latin>(bytes, code, wide, second_rows, output + written);
            const unsigned taken_wide = taken == 32 ? wide : wide & ((1u << taken) - 1);
            written += taken + static_cast<std::size_t>(__builtin_popcount(taken_wide));
            i += taken;
        }
        if (taken < 32) {
            // The odd character after them, alone.
            const std::size_t length = table.length[input[i]];
            if (length == 0)
                break; // unassigned: the reference stops at it
            std::memcpy(output + written, &table.utf8[input[i]], 4);
            written += length;
            i += 1;
        }
    }
    return finish_utf8(i, written,
                       ebcdic_to_utf8_reference(input + i, count - i, output + written, table));
}

transcode_result to_utf8_avx2_chosen(const unsigned char* input, std::size_t count,
                                     unsigned char* output, const utf8_encoder_table& table)
{
    return table.latin1_fits ? to_utf8_avx2<true>(input, count, output, table)
                             : to_utf8_avx2<false>(input, count, output, table);
}

// UTF-8 to EBCDIC: runs of bytes below 0x80 a vector at a time, through the
// 128-byte table; each other character alone.
AVX2_TARGET transcode_result from_utf8_avx2(const unsigned char* input, std::size_t count,
                                            unsigned char* output, const utf8_decoder_table& table)
{
    std::size_t i = 0, written = 0;
    if (table.ascii_complete) {
        const shuffle_rows rows = make_rows(table.ascii_byte, false);
        // The output never runs ahead of the input, so a vector stored
        // where the output stands stays within count bytes.
        while (count - i >= 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + written),
                                look_up(bytes, rows, false));
            const auto wide = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
            transcode_result result;
            if (!pass_vector(input, count, output, table, 32, wide, i, written, result))
                return result;
        }
    }
    return finish_utf8(i, written,
                       utf8_to_ebcdic_reference(input + i, count - i, output + written, table));
}

bool avx2_utf8_supported()
{
    return avx2_kernel.supported();
}

// ---- AVX-512 VBMI and VBMI2 --------------------------------------------------

#define AVX512_TARGET                                                                              \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2")))

struct byte_plane {
    __m512i half[2][2]; // bytes 0-63, 64-127; 128-191, 192-255
};

AVX512_TARGET __attribute__((always_inline)) inline byte_plane load_plane(const std::uint8_t* bytes)
{
    byte_plane plane;
    for (int h = 0; h < 2; ++h)
        for (int q = 0; q < 2; ++q)
            plane.half[h][q] = _mm512_loadu_si512(bytes + 128 * h + 64 * q);
    return plane;
}

// Each byte's entry: two two-register permutes look up 7 bits in each half,
// the top bit picks the half.
AVX512_TARGET __attribute__((always_inline)) inline __m512i
look_up(__m512i bytes, __mmask64 upper_half, const byte_plane& plane)
{
    const __m512i low = _mm512_permutex2var_epi8(plane.half[0][0], bytes, plane.half[0][1]);
    const __m512i high = _mm512_permutex2var_epi8(plane.half[1][0], bytes, plane.half[1][1]);
    return _mm512_mask_blend_epi8(upper_half, low, high);
}

AVX512_TARGET __attribute__((always_inline)) inline __mmask64 first_bytes(std::size_t count)
{
    return count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
}

// The unpacking below interleaves within 128-bit lanes. Ordering the input
// by the pair order puts characters 32 r to 32 r + 31 as pairs of bytes in
// register r, in order; by the word order characters 16 r to 16 r + 15 as
// 32-bit words.
AVX512_TARGET __attribute__((always_inline)) inline __m512i lane_order(bool words)
{
    alignas(64) unsigned char order[64];
    for (int p = 0; p < 64; ++p) {
        const int lane = p >> 4, within = p & 15;
        order[p] = static_cast<unsigned char>(words ? (within >> 2) << 4 | lane << 2 | (p & 3)
                                                    : (within >> 3) << 5 | lane << 3 | (p & 7));
    }
    return _mm512_load_si512(order);
}

struct encoder_registers {
    byte_plane first, second, third;
    __m512i pair_order, word_order;
};

// Packs the present bytes of characters laid out as units of width bytes
// (the first byte, and every other that is not zero), of the first count
// characters, to output; returns their number.
AVX512_TARGET __attribute__((always_inline)) inline std::size_t
store_present(__m512i units, int width, std::size_t count, unsigned char* output, std::size_t room)
{
    const __mmask64 first_of_each = width == 2 ? 0x5555555555555555 : 0x1111111111111111;
    __mmask64 present = _mm512_test_epi8_mask(units, units) | first_of_each;
    if (count < std::size_t(64 / width))
        present &= first_bytes(width * count);
    const __m512i packed = _mm512_maskz_compress_epi8(present, units);
    const auto length = static_cast<std::size_t>(__builtin_popcountll(present));
    if (room >= 64)
        _mm512_storeu_si512(output, packed);
    else
        _mm512_mask_storeu_epi8(output, first_bytes(length), packed);
    return length;
}

// The UTF-8 of the first count (at most 64) bytes, none of them unassigned,
// some from U+0080 on, whose first bytes are looked up: each character's
// bytes as 2 bytes or, when some have three, as a 32-bit word, packed by
// compresses. Returns the number of bytes written.
AVX512_TARGET __attribute__((always_inline)) inline std::size_t
encode_wide(__m512i bytes, __m512i first, std::size_t count, bool three,
            const encoder_registers& table, unsigned char* output, std::size_t room)
{
    // (The zero-masking forms: GCC 12 warns of the plain one's undefined
    // pass-through.)
    const __mmask64 all = ~__mmask64{0};
    const __m512i order = three ? table.word_order : table.pair_order;
    bytes = _mm512_maskz_permutexvar_epi8(all, order, bytes);
    first = _mm512_maskz_permutexvar_epi8(all, order, first);
    const __mmask64 upper_half = _mm512_movepi8_mask(bytes);
    const __m512i second = look_up(bytes, upper_half, table.second);
    const __m512i pairs[2] = {_mm512_unpacklo_epi8(first, second),
                              _mm512_unpackhi_epi8(first, second)};
    std::size_t written = 0;
    if (!three) {
        for (std::size_t r = 0; r < 2; ++r)
            if (count > 32 * r)
                written +=
                    store_present(pairs[r], 2, count - 32 * r, output + written, room - written);
        return written;
    }
    const __m512i third = look_up(bytes, upper_half, table.third);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i thirds[2] = {_mm512_unpacklo_epi8(third, zero),
                               _mm512_unpackhi_epi8(third, zero)};
    for (std::size_t r = 0; r < 4; ++r) {
        if (count <= 16 * r)
            break;
        const __m512i words = (r & 1) ? _mm512_unpackhi_epi16(pairs[r >> 1], thirds[r >> 1])
                                      : _mm512_unpacklo_epi16(pairs[r >> 1], thirds[r >> 1]);
        written += store_present(words, 4, count - 16 * r, output + written, room - written);
    }
    return written;
}

// The zero bits below the lowest one of bits, 64 when none is set: without
// a branch where the 64-bit tzcnt is.
AVX512_TARGET __attribute__((always_inline)) inline std::size_t trailing_zeros(std::uint64_t bits)
{
#if defined(__x86_64__)
    return static_cast<std::size_t>(_tzcnt_u64(bits));
#else
    return bits != 0 ? static_cast<std::size_t>(__builtin_ctzll(bits)) : 64;
#endif
}

// The UTF-8 of a whole block of 64 bytes with at most events bytes beyond
// the first of its characters (wide: those of two bytes or more; three:
// those of three), as most blocks of Western text are, without a compress:
// the first bytes are stored, then for each such byte, the byte and the
// first bytes after its character, a byte further on each time; each store
// overwrites the tail of the one before. Stores reach 128 + events bytes
// past output. Returns the number of bytes written.
template <int events, bool with_three>
AVX512_TARGET __attribute__((always_inline)) inline std::size_t
insert_bytes(__m512i first, __m512i second, __m512i third, __mmask64 wide, __mmask64 three,
             __m512i following, unsigned char* output)
{
    _mm512_storeu_si512(output, first);
    std::uint64_t rest = wide;
    std::size_t at = 0;
    bool third_next = false;
#pragma GCC unroll 8
    for (std::size_t k = 1; k <= events; ++k) {
        if (!third_next) {
            // Past the last such character (64 when none is left, without
            // a branch): a store beyond the block's bytes.
            at = trailing_zeros(rest);
            rest &= rest - 1;
        }
        const __m512i extra = with_three && third_next ? third : second;
        third_next = with_three && !third_next && at < 64 && (three >> at & 1) != 0;
        const __m512i index = _mm512_add_epi8(following, _mm512_set1_epi8(static_cast<char>(at)));
        _mm512_storeu_si512(output + at + k, _mm512_permutex2var_epi8(first, index, extra));
    }
    return 64 + static_cast<std::size_t>(__builtin_popcountll(wide) + __builtin_popcountll(three));
}

// Bit k of bits moved to bit 2 k + 1, and the bits of bits below place (up
// to 66): one instruction each where there are 64-bit forms.
AVX512_TARGET __attribute__((always_inline)) inline std::uint64_t odd_places(std::uint32_t bits)
{
#if defined(__x86_64__)
    return _pdep_u64(bits, 0xAAAAAAAAAAAAAAAA);
#else
    return _pdep_u32(bits & 0xFFFF, 0xAAAAAAAA) | std::uint64_t{_pdep_u32(bits >> 16, 0xAAAAAAAA)}
                                                      << 32;
#endif
}

AVX512_TARGET __attribute__((always_inline)) inline std::uint64_t low_bits(std::uint64_t bits,
                                                                           unsigned place)
{
#if defined(__x86_64__)
    return _bzhi_u64(bits, place);
#else
    return place >= 64 ? bits : bits & ((std::uint64_t{1} << place) - 1);
#endif
}

// The UTF-8 of 32 characters, each below U+0100 or an other: a character of
// three bytes (the euro sign of the euro pages), given as units of 16 bits
// that hold the first byte and, for those from U+0080 on (wide, one bit per
// character; the others among them), the second. The present bytes are
// packed by one compress; then the third byte of the one other, if any, is
// inserted by storing it with the packed bytes after it. Stores reach 65
// bytes past output. Returns the number of bytes written.
template <bool with_other>
AVX512_TARGET __attribute__((always_inline)) inline std::size_t
latin1_half_512(__m512i units, std::uint32_t wide, std::uint32_t others, __m512i other_third,
                __m512i following, unsigned char* output)
{
    const __mmask64 present = 0x5555555555555555 | odd_places(wide);
    const __m512i packed = _mm512_maskz_compress_epi8(present, units);
    _mm512_storeu_si512(output, packed);
    const auto length = static_cast<std::size_t>(__builtin_popcountll(present));
    if (!with_other)
        return length;
    // Without a branch: with no other, the store lands past the packed
    // bytes, where the next ones will be stored.
    const auto character = static_cast<unsigned>(_tzcnt_u32(others));
    const std::size_t second =
        static_cast<std::size_t>(__builtin_popcountll(low_bits(present, 2 * character + 2))) - 1;
    const __m512i index = _mm512_add_epi8(following, _mm512_set1_epi8(static_cast<char>(second)));
    _mm512_storeu_si512(output + second + 1, _mm512_permutex2var_epi8(packed, index, other_third));
    return length + (others != 0);
}

// The UTF-8 of 64 characters below U+0100 and, with with_other, others (at
// most one in each half of the block; see latin1_half_512), from their
// ISO-8859-1 codes, code, which is other for the others; wide, one bit per
// character, those from U+0080 on. In the pair order, the codes give each
// character's two bytes side by side in two registers of 32 characters.
// Stores reach 130 bytes past output. Returns the number of bytes written.
template <bool with_other>
AVX512_TARGET __attribute__((always_inline)) inline std::size_t
latin1_block_512(__m512i code, std::uint64_t wide, std::uint64_t others, __m512i pair_order,
                 __m512i other, __m512i other_first, __m512i other_second, __m512i other_third,
                 __m512i following, unsigned char* output)
{
    const __m512i ordered = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, pair_order, code);
    // 0xC0 | code >> 6 and 0x80 | code & 0x3F, each as (a & b) | c.
    const __m512i lead =
        _mm512_ternarylogic_epi32(_mm512_srli_epi16(ordered, 6), _mm512_set1_epi8(0x03),
                                  _mm512_set1_epi8(static_cast<char>(0xC0)), 0xEA);
    __m512i first = _mm512_mask_blend_epi8(_mm512_movepi8_mask(ordered), ordered, lead);
    __m512i second = _mm512_ternarylogic_epi32(ordered, _mm512_set1_epi8(0x3F),
                                               _mm512_set1_epi8(static_cast<char>(0x80)), 0xEA);
    if (with_other) {
        const __mmask64 ordered_others = _mm512_cmpeq_epi8_mask(ordered, other);
        first = _mm512_mask_blend_epi8(ordered_others, first, other_first);
        second = _mm512_mask_blend_epi8(ordered_others, second, other_second);
    }
    const std::size_t written = latin1_half_512<with_other>(
        _mm512_unpacklo_epi8(first, second), static_cast<std::uint32_t>(wide),
        static_cast<std::uint32_t>(others), other_third, following, output);
    return written + latin1_half_512<with_other>(_mm512_unpackhi_epi8(first, second),
                                                 static_cast<std::uint32_t>(wide >> 32),
                                                 static_cast<std::uint32_t>(others >> 32),
                                                 other_third, following, output + written);
}

// The UTF-8 of a block of 64 characters from their ISO-8859-1 codes, code,
// stored at output + written, when no code is other or, with one_other, at
// most one in each half of the block is; returns false, and writes
// nothing, when one is not.
AVX512_TARGET __attribute__((always_inline)) inline bool
latin1_fast_block(__m512i code, bool one_other, __m512i pair_order, __m512i other,
                  __m512i other_first, __m512i other_second, __m512i other_third, __m512i following,
                  unsigned char* output, std::size_t& written)
{
    const __mmask64 wide = _mm512_movepi8_mask(code);
    if (wide == 0) {
        _mm512_storeu_si512(output + written, code);
        written += 64;
        return true;
    }
    const __mmask64 others = _mm512_cmpeq_epi8_mask(code, other);
    if (others == 0) {
        written += latin1_block_512<false>(code, wide, 0, pair_order, other, other_first,
                                           other_second, other_third, following, output + written);
        return true;
    }
    // With one_other, other stands for the page's one character beyond
    // U+00FF; without, for more such characters or unassigned bytes.
    const auto low = static_cast<std::uint32_t>(others),
               high = static_cast<std::uint32_t>(others >> 32);
    if (!one_other || (low & (low - 1)) != 0 || (high & (high - 1)) != 0)
        return false;
    written += latin1_block_512<true>(code, wide, others, pair_order, other, other_first,
                                      other_second, other_third, following, output + written);
    return true;
}

// With latin, whole blocks are first looked up as the ISO-8859-1 codes of
// their bytes, two blocks at a time, from which the UTF-8 of U+0000-U+00FF
// follows without the look-up of second bytes (latin1_fast_block); a block
// with a byte whose code is latin1_other (beyond U+00FF, or unassigned),
// other than the euro sign of one_other pages once in each half, goes the
// general way.
template <bool latin>
AVX512_TARGET transcode_result to_utf8_avx512(const unsigned char* input, std::size_t count,
                                              unsigned char* output,
                                              const utf8_encoder_table& table)
{
    encoder_registers registers;
    byte_plane latin1;
    if (latin)
        latin1 = load_plane(table.latin1);
    const __m512i other = _mm512_set1_epi8(static_cast<char>(table.latin1_other));
    const __m512i other_first = _mm512_set1_epi8(static_cast<char>(table.other_utf8[0]));
    const __m512i other_second = _mm512_set1_epi8(static_cast<char>(table.other_utf8[1]));
    const __m512i other_third = _mm512_set1_epi8(static_cast<char>(table.other_utf8[2]));
    registers.first = load_plane(table.first);
    registers.second = load_plane(table.second);
    registers.third = load_plane(table.third);
    registers.pair_order = lane_order(false);
    registers.word_order = lane_order(true);
    // Second byte of the character at 0, then the first bytes after it.
    alignas(64) unsigned char following_order[64];
    for (int p = 0; p < 64; ++p)
        following_order[p] = static_cast<unsigned char>(p == 0 ? 64 : p);
    const __m512i following = _mm512_load_si512(following_order);
    const std::size_t room = 3 * count;
    std::size_t i = 0, written = 0;
    while (i < count) {
        if (latin) {
            // Two blocks at a time, both looked up first.
            bool fast = true;
            while (fast && count - i >= 128) {
                const __m512i bytes[2] = {_mm512_loadu_si512(input + i),
                                          _mm512_loadu_si512(input + i + 64)};
                const __m512i code[2] = {look_up(bytes[0], _mm512_movepi8_mask(bytes[0]), latin1),
                                         look_up(bytes[1], _mm512_movepi8_mask(bytes[1]), latin1)};
                for (int k = 0; k < 2 && fast; ++k) {
                    fast = latin1_fast_block(code[k], table.one_other, registers.pair_order, other,
                                             other_first, other_second, other_third, following,
                                             output, written);
                    i += fast ? 64 : 0;
                }
            }
            if (fast && count - i >= 64) {
                const __m512i bytes = _mm512_loadu_si512(input + i);
                if (latin1_fast_block(look_up(bytes, _mm512_movepi8_mask(bytes), latin1),
                                      table.one_other, registers.pair_order, other, other_first,
                                      other_second, other_third, following, output, written)) {
                    i += 64;
                    continue;
                }
            }
        }
        std::size_t n = count - i < 64 ? count - i : 64;
        __mmask64 valid = first_bytes(n);
        const __m512i bytes = _mm512_maskz_loadu_epi8(valid, input + i);
        const __m512i first = look_up(bytes, _mm512_movepi8_mask(bytes), registers.first);
        const __mmask64 unassigned =
            _mm512_cmpeq_epi8_mask(first, _mm512_set1_epi8(static_cast<char>(0xFF))) & valid;
        if (unassigned != 0) {
            n = static_cast<std::size_t>(__builtin_ctzll(unassigned));
            valid = first_bytes(n);
        }
        if ((_mm512_movepi8_mask(first) & valid) == 0) {
            // All below U+0080: one byte each.
            if (n == 64)
                _mm512_storeu_si512(output + written, first);
            else
                _mm512_mask_storeu_epi8(output + written, valid, first);
            written += n;
        } else {
            // 0xE0 and up: a character of three bytes.
            const __mmask64 three =
                _mm512_cmpge_epu8_mask(first, _mm512_set1_epi8(static_cast<char>(0xE0))) & valid;
            const __mmask64 wide = _mm512_movepi8_mask(first);
            const int extra = __builtin_popcountll(wide) + __builtin_popcountll(three);
            // A whole block leaves 3 * 64 bytes of room past its output.
            if (n == 64 && extra <= 8) {
                const __mmask64 upper_half = _mm512_movepi8_mask(bytes);
                const __m512i second = look_up(bytes, upper_half, registers.second);
                if (three == 0) {
                    written += extra <= 4 ? insert_bytes<4, false>(first, second, second, wide, 0,
                                                                   following, output + written)
                                          : insert_bytes<8, false>(first, second, second, wide, 0,
                                                                   following, output + written);
                } else {
                    const __m512i third = look_up(bytes, upper_half, registers.third);
                    written += extra <= 4 ? insert_bytes<4, true>(first, second, third, wide, three,
                                                                  following, output + written)
                                          : insert_bytes<8, true>(first, second, third, wide, three,
                                                                  following, output + written);
                }
            } else {
                written += encode_wide(bytes, first, n, three != 0, registers, output + written,
                                       room - written);
            }
        }
        i += n;
        if (unassigned != 0)
            return {i, written, TRANSCODE_UNASSIGNED, 1};
    }
    return {count, written, TRANSCODE_DONE, 0};
}

transcode_result to_utf8_avx512_chosen(const unsigned char* input, std::size_t count,
                                       unsigned char* output, const utf8_encoder_table& table)
{
    return table.latin1_fits ? to_utf8_avx512<true>(input, count, output, table)
                             : to_utf8_avx512<false>(input, count, output, table);
}

// UTF-8 to EBCDIC, 64 bytes at a time: those below 0x80 through the 128-byte
// table in one two-register permute. A block of only those, two-byte
// characters from pair_lead and pair_lead + 1 that the page has, and the
// page's listed three-byte characters takes each pair's byte from pair_byte,
// looked up by its two bytes, each three-byte character's byte by matching
// its three bytes, and one compress drops the bytes after the first of each.
// Blocks follow each other 64 bytes apart, whatever they hold: a block
// takes the characters that begin in it, also those its end cuts, whose
// last bytes the next block skips; so the place of the next block does not
// wait for this one's conversion. Any other block converts up to its first
// byte from 0x80 on; the character there goes alone.
struct pair_registers {
    __m512i ascii[2], pair[2], mapped[2];
    __m512i lead;
    int three_count;
    __m512i three[2][3];
    __m512i three_byte[2];
};

AVX512_TARGET __attribute__((always_inline)) inline __m512i look_up_128(__m512i index,
                                                                        const __m512i* table)
{
    return _mm512_permutex2var_epi8(table[0], index, table[1]);
}

// Converts the block of 64 bytes at input, whose first `skip` bytes (0 to
// 2) end the last character of the block before, if the rest is only bytes
// below 0x80, pairs the page has and its listed three-byte characters, the
// last of which may go on for up to 2 bytes past the block: then sets skip
// to the bytes it takes past the block and returns true; else returns
// false and converts nothing. The 66 bytes from input are readable.
AVX512_TARGET __attribute__((always_inline)) inline bool
convert_pairs(const unsigned char* input, __m512i bytes, __mmask64 wide, __m512i ascii,
              const pair_registers& table, unsigned char* output, std::size_t& written,
              std::size_t& skip)
{
    const __m512i next = _mm512_loadu_si512(input + 1);
    const __m512i top_two = _mm512_set1_epi8(static_cast<char>(0xC0));
    const __mmask64 skipped = (__mmask64{1} << skip) - 1;
    const __mmask64 leads = _mm512_cmpeq_epi8_mask(
        _mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xFE))), table.lead);
    // The byte after each lead, also the one past the block.
    const __mmask64 seconds = _mm512_cmpeq_epi8_mask(_mm512_and_si512(next, top_two),
                                                     _mm512_set1_epi8(static_cast<char>(0x80)));
    __mmask64 threes[2] = {0, 0};
    if (table.three_count != 0) {
        const __m512i after_next = _mm512_loadu_si512(input + 2);
        for (int t = 0; t < 2; ++t)
            if (t < table.three_count)
                threes[t] = _mm512_cmpeq_epi8_mask(bytes, table.three[t][0]) &
                            _mm512_cmpeq_epi8_mask(next, table.three[t][1]) &
                            _mm512_cmpeq_epi8_mask(after_next, table.three[t][2]);
    }
    const __mmask64 all_threes = threes[0] | threes[1];
    const __mmask64 following = leads << 1 | all_threes << 1 | all_threes << 2;
    // Every byte from 0x80 on, but the skipped ones, is in one of these
    // sequences, each whole.
    if ((leads & ~seconds) != 0 || (wide & ~skipped) != (leads | all_threes | following))
        return false;
    const __m512i index =
        _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(bytes, _mm512_set1_epi8(1)), 6),
                        _mm512_and_si512(next, _mm512_set1_epi8(0x3F)));
    const __m512i mapped = look_up_128(index, table.mapped);
    if ((leads & ~_mm512_test_epi8_mask(mapped, mapped)) != 0)
        return false; // a character the page does not have
    __m512i converted = _mm512_mask_blend_epi8(leads, ascii, look_up_128(index, table.pair));
    for (int t = 0; t < 2; ++t)
        converted = _mm512_mask_mov_epi8(converted, threes[t], table.three_byte[t]);
    const __mmask64 kept = ~following & ~skipped;
    _mm512_storeu_si512(output + written, _mm512_maskz_compress_epi8(kept, converted));
    written += static_cast<std::size_t>(__builtin_popcountll(kept));
    // A pair's second byte, or a three-byte character's last one or two.
    skip = static_cast<std::size_t>((leads >> 63) | ((all_threes >> 62) & 1)) +
           2 * static_cast<std::size_t>(all_threes >> 63);
    return true;
}

AVX512_TARGET transcode_result from_utf8_avx512(const unsigned char* input, std::size_t count,
                                                unsigned char* output,
                                                const utf8_decoder_table& table)
{
    std::size_t i = 0, written = 0;
    if (table.ascii_complete) {
        pair_registers registers;
        for (int h = 0; h < 2; ++h) {
            registers.ascii[h] = _mm512_loadu_si512(table.ascii_byte + 64 * h);
            registers.pair[h] = _mm512_loadu_si512(table.pair_byte + 64 * h);
            registers.mapped[h] = _mm512_loadu_si512(table.pair_mapped + 64 * h);
        }
        registers.lead = _mm512_set1_epi8(static_cast<char>(table.pair_lead));
        registers.three_count = table.three_count;
        for (int t = 0; t < 2; ++t) {
            for (int k = 0; k < 3; ++k)
                registers.three[t][k] = _mm512_set1_epi8(static_cast<char>(table.three_utf8[t][k]));
            registers.three_byte[t] = _mm512_set1_epi8(static_cast<char>(table.three_byte[t]));
        }
        // The bytes that the last block took past its end.
        std::size_t skip = 0;
        // The output never runs ahead of the input, so a vector stored
        // where the output stands stays within count bytes; a block reads
        // 2 bytes past itself.
        while (count - i >= 66) {
            const __m512i bytes = _mm512_loadu_si512(input + i);
            const __m512i ascii = look_up_128(bytes, registers.ascii);
            const __mmask64 wide = _mm512_movepi8_mask(bytes);
            if (wide == 0) { // then nothing was skipped either
                _mm512_storeu_si512(output + written, ascii);
                written += 64;
                i += 64;
                continue;
            }
            if (convert_pairs(input + i, bytes, wide, ascii, registers, output, written, skip)) {
                i += 64;
                continue;
            }
            if (skip != 0) {
                // The skipped bytes belong to a character converted already:
                // the block again from the character after them.
                i += skip;
                skip = 0;
                continue;
            }
            _mm512_storeu_si512(output + written, ascii);
            transcode_result result;
            if (!pass_vector(input, count, output, table, 64, wide, i, written, result))
                return result;
        }
        i += skip;
    }
    return finish_utf8(i, written,
                       utf8_to_ebcdic_reference(input + i, count - i, output + written, table));
}

// Beside what the byte kernel needs (BMI2's pdep and bzhi among it), the
// compress of VBMI2 and the tzcnt of BMI1.
bool avx512vbmi_utf8_supported()
{
    unsigned eax, ebx, ecx, edx;
    return avx512vbmi_kernel.supported() && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) &&
           (ecx & (1u << 6)) && (ebx & (1u << 3));
}

} // namespace

const utf8_kernel avx2_utf8_kernel = {"avx2", avx2_utf8_supported, to_utf8_avx2_chosen,
                                      from_utf8_avx2};
const utf8_kernel avx512vbmi_utf8_kernel = {"avx512vbmi", avx512vbmi_utf8_supported,
                                            to_utf8_avx512_chosen, from_utf8_avx512};

#endif
