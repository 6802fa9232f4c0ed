// x86 kernels. This file is compiled for the baseline CPU; the wider
// instructions appear only inside functions marked with a target attribute,
// and the dispatcher calls them only after the CPU check below.
#if defined(__x86_64__) || defined(__i386__)

#include "kernels.h"

#include <algorithm>
#include <bit>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>

namespace {

// The OS must save the wide registers too: XCR0 says which it does.
std::uint64_t saved_register_state()
{
    std::uint32_t eax, edx;
    __asm__("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (std::uint64_t{edx} << 32) | eax;
}

struct cpu_features {
    bool avx2;
    bool avx512vbmi;
};

cpu_features detect_features()
{
    cpu_features found{false, false};
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return found;
    const bool osxsave = ecx & (1u << 27);
    const bool avx = ecx & (1u << 28);
    const bool popcnt = ecx & (1u << 23);
    if (!osxsave || !avx || !popcnt || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return found;
    const std::uint64_t state = saved_register_state();
    const bool ymm_saved = (state & 0x06) == 0x06;
    const bool zmm_saved = (state & 0xE6) == 0xE6;
    found.avx2 = ymm_saved && (ebx & (1u << 5));
    const bool avx512f = ebx & (1u << 16);
    const bool avx512bw = ebx & (1u << 30);
    const bool avx512vbmi = ecx & (1u << 1);
    // Every CPU with VBMI has BMI2 and LZCNT, which its kernel uses too.
    const bool bmi2 = ebx & (1u << 8);
    const bool lzcnt = __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 5));
    found.avx512vbmi = zmm_saved && avx512f && avx512bw && avx512vbmi && bmi2 && lzcnt;
    return found;
}

const cpu_features& features()
{
    static const cpu_features found = detect_features();
    return found;
}

// ---- AVX2: the table as sixteen rows of sixteen bytes --------------------

#define AVX2_TARGET __attribute__((target("avx2,popcnt")))

// A shuffle looks up the low nibble of each byte in a 16-byte row, and gives
// zero where the byte's top bit is set. Adding 16 with unsigned saturation
// after each shuffle keeps a byte with high nibble h below 0x80 for shuffles
// k = 0 .. 7 - h, and sets its top bit for good after that. With the rows
//   X[k] = row (7 - k) ^ row (8 - k)   (X[0] = row 7)
// the XOR of those shuffles telescopes to row h. Bytes from 0x80 on take the
// same path after their top bit is flipped, through rows 15 - k and 16 - k,
// while the other half of the bytes stays above 0x7F and adds nothing.
struct shuffle_rows {
    __m256i low[8];
    __m256i high[8];
};

AVX2_TARGET __attribute__((always_inline)) inline __m128i table_row(const unsigned char* table,
                                                                    int row)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * row));
}

AVX2_TARGET __attribute__((always_inline)) inline shuffle_rows
prepare_rows(const unsigned char* table)
{
    shuffle_rows rows;
    rows.low[0] = _mm256_broadcastsi128_si256(table_row(table, 7));
    rows.high[0] = _mm256_broadcastsi128_si256(table_row(table, 15));
    for (int k = 1; k < 8; ++k) {
        rows.low[k] = _mm256_broadcastsi128_si256(
            _mm_xor_si128(table_row(table, 7 - k), table_row(table, 8 - k)));
        rows.high[k] = _mm256_broadcastsi128_si256(
            _mm_xor_si128(table_row(table, 15 - k), table_row(table, 16 - k)));
    }
    return rows;
}

AVX2_TARGET __attribute__((always_inline)) inline __m256i translate_32(__m256i bytes,
                                                                       const shuffle_rows& rows)
{
    const __m256i step = _mm256_set1_epi8(0x10);
    __m256i low = bytes;
    __m256i high = _mm256_xor_si256(bytes, _mm256_set1_epi8(static_cast<char>(0x80)));
    __m256i from_low = _mm256_setzero_si256();
    __m256i from_high = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        from_low = _mm256_xor_si256(from_low, _mm256_shuffle_epi8(rows.low[k], low));
        from_high = _mm256_xor_si256(from_high, _mm256_shuffle_epi8(rows.high[k], high));
        low = _mm256_adds_epu8(low, step);
        high = _mm256_adds_epu8(high, step);
    }
    return _mm256_xor_si256(from_low, from_high);
}

AVX2_TARGET void translate_avx2(unsigned char* bytes, std::size_t count, const unsigned char* table)
{
    const shuffle_rows rows = prepare_rows(table);
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        auto* first = reinterpret_cast<__m256i*>(bytes + i);
        auto* second = reinterpret_cast<__m256i*>(bytes + i + 32);
        __m256i a = _mm256_loadu_si256(first);
        __m256i b = _mm256_loadu_si256(second);
        _mm256_storeu_si256(first, translate_32(a, rows));
        _mm256_storeu_si256(second, translate_32(b, rows));
    }
    for (; i + 32 <= count; i += 32) {
        auto* at = reinterpret_cast<__m256i*>(bytes + i);
        _mm256_storeu_si256(at, translate_32(_mm256_loadu_si256(at), rows));
    }
    scalar_kernel.translate(bytes + i, count - i, table); // the tail
}

AVX2_TARGET __attribute__((always_inline)) inline __m256i load_32(const unsigned char* at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

AVX2_TARGET __attribute__((always_inline)) inline void store_32(unsigned char* at, __m256i bytes)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
}

// The source stays as it was, so a last vector that overlaps the one before
// it translates its bytes again to the same values; below 32 bytes, the first
// and the last 16 (or 8) bytes go through one vector together.
AVX2_TARGET __attribute__((always_inline)) inline void
translate_piece_avx2(unsigned char* to, const unsigned char* from, std::size_t count,
                     const shuffle_rows& rows, const unsigned char* table)
{
    if (count < 8) {
        for (std::size_t i = 0; i < count; ++i)
            to[i] = table[from[i]];
        return;
    }
    if (count < 16) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + count - 8));
        const __m128i pair = _mm_unpacklo_epi64(first, last);
        const __m128i result =
            _mm256_castsi256_si128(translate_32(_mm256_set_m128i(pair, pair), rows));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + count - 8),
                         _mm_unpackhi_epi64(result, result));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), result);
        return;
    }
    if (count < 32) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + count - 16));
        const __m256i result = translate_32(_mm256_set_m128i(tail, head), rows);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + count - 16),
                         _mm256_extracti128_si256(result, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(result));
        return;
    }
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const __m256i a = load_32(from + i);
        const __m256i b = load_32(from + i + 32);
        store_32(to + i, translate_32(a, rows));
        store_32(to + i + 32, translate_32(b, rows));
    }
    if (i + 32 <= count) {
        store_32(to + i, translate_32(load_32(from + i), rows));
        i += 32;
    }
    if (i < count)
        store_32(to + count - 32, translate_32(load_32(from + count - 32), rows));
}

AVX2_TARGET void translate_pieces_avx2(const translation_piece* pieces, std::size_t count,
                                       const unsigned char* table)
{
    const shuffle_rows rows = prepare_rows(table);
    for (std::size_t p = 0; p < count; ++p)
        translate_piece_avx2(pieces[p].to, pieces[p].from, pieces[p].count, rows, table);
}

// The first n bits, n at most 32.
__attribute__((always_inline)) inline std::uint32_t low_bits(std::uint32_t n)
{
    return static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1);
}

AVX2_TARGET __attribute__((always_inline)) inline std::uint32_t bytes_other_than(__m256i bytes,
                                                                                 __m256i value)
{
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, value)));
}

AVX2_TARGET __attribute__((always_inline)) inline std::uint32_t bytes_equal_to(__m256i bytes,
                                                                               __m256i value)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, value)));
}

// Records to lines a record at a time, as the AVX-512 loop below does, with
// the stores AVX2 has: whole vectors only, each within the record's untrimmed
// data, for which the output has room (so that bytes past the trimmed data
// are overwritten by the line end and the next line, or lie past the end).
// Data of 32 bytes or more: the last vector that is not all blanks found
// from the end, then 32 bytes at a time, the last vector ending at the
// line's end and overlapping the one before it; 16 to 31 bytes: the first
// and the last 16 through one vector; shorter ones: the pieces' way.
template <bool fixed_length, bool keep_blanks>
AVX2_TARGET void records_to_lines_avx2_as(record_lines& result)
{
    const record_lines job = result; // not aliased by the output's stores
    const shuffle_rows rows = prepare_rows(job.table);
    const __m256i blanks = _mm256_set1_epi8(0x40);
    const __m256i lf = _mm256_set1_epi8('\n');
    const int cr_source = job.cr_source;
    const std::uint32_t line_end_length = job.line_end_length;
    unsigned char line_end[2];
    std::memcpy(line_end, job.line_end, 2);
    const unsigned char* at = job.in;
    unsigned char* out = job.out;
    std::uint64_t lines = 0;
    result.marked = nullptr;
    const unsigned char* data;
    std::uint32_t count;
    while (const unsigned char* after = next_record_of<fixed_length>(job, at, data, count)) {
        at = after;
        const std::uint32_t whole = count;
        bool line_ends;
        if (whole >= 32) {
            if (!keep_blanks) {
                std::uint32_t from = whole - 32;
                for (;;) {
                    const std::uint32_t others = bytes_other_than(load_32(data + from), blanks);
                    if (others != 0) {
                        count = from + static_cast<std::uint32_t>(std::bit_width(others));
                        break;
                    }
                    if (from == 0) {
                        count = 0;
                        break;
                    }
                    from = from >= 32 ? from - 32 : 0;
                }
            }
            if (count < 32) {
                const __m256i line = translate_32(load_32(data), rows);
                store_32(out, line);
                line_ends = (bytes_equal_to(line, lf) & low_bits(count)) != 0;
            } else {
                std::uint32_t found = 0;
                for (std::uint32_t i = 0; i < count - 32; i += 32) {
                    const __m256i line = translate_32(load_32(data + i), rows);
                    store_32(out + i, line);
                    found |= bytes_equal_to(line, lf);
                }
                const __m256i last = translate_32(load_32(data + count - 32), rows);
                store_32(out + count - 32, last);
                line_ends = (found | bytes_equal_to(last, lf)) != 0;
            }
        } else if (whole >= 16) {
            const __m256i both = _mm256_set_m128i(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + whole - 16)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
            if (!keep_blanks) {
                // Bits 16 on are data bytes whole - 16 on.
                const std::uint32_t others = bytes_other_than(both, blanks);
                count = others >> 16 != 0
                            ? whole - 32 + static_cast<std::uint32_t>(std::bit_width(others))
                            : static_cast<std::uint32_t>(std::bit_width(others & 0xFFFF));
            }
            const __m256i line = translate_32(both, rows);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(line));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + whole - 16),
                             _mm256_extracti128_si256(line, 1));
            const std::uint32_t in_line =
                low_bits(std::min(count, 16u)) |
                (count > whole - 16 ? low_bits(count - (whole - 16)) << 16 : 0);
            line_ends = (bytes_equal_to(line, lf) & in_line) != 0;
        } else {
            if (!keep_blanks)
                while (count > 0 && data[count - 1] == 0x40)
                    --count;
            translate_piece_avx2(out, data, count, rows, job.table);
            line_ends = std::memchr(out, '\n', count) != nullptr;
        }
        out += count;
        std::memcpy(out, line_end, 2);
        out += line_end_length;
        ++lines;
        if (line_ends | (count > 0 && data[count - 1] == cr_source)) [[unlikely]] {
            result.marked = data;
            result.marked_count = count;
            break;
        }
    }
    result.lines = lines;
    result.in = at;
    result.out = out;
}

AVX2_TARGET void records_to_lines_avx2(record_lines& job)
{
    if (job.record_length != 0)
        job.keep_blanks ? records_to_lines_avx2_as<true, true>(job)
                        : records_to_lines_avx2_as<true, false>(job);
    else
        job.keep_blanks ? records_to_lines_avx2_as<false, true>(job)
                        : records_to_lines_avx2_as<false, false>(job);
}

// The offsets of the set bits of mask, each plus base.
__attribute__((always_inline)) inline std::size_t put_offsets(std::uint64_t mask, std::size_t base,
                                                              std::uint16_t* offsets)
{
    std::size_t found = 0;
    while (mask != 0) {
        offsets[found++] =
            static_cast<std::uint16_t>(base + static_cast<unsigned>(__builtin_ctzll(mask)));
        mask &= mask - 1;
    }
    return found;
}

AVX2_TARGET std::size_t find_all_avx2(const unsigned char* bytes, std::size_t count,
                                      unsigned char value, std::uint16_t* offsets)
{
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(value));
    std::size_t found = 0;
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const auto low = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load_32(bytes + i), wanted)));
        const auto high = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load_32(bytes + i + 32), wanted)));
        found += put_offsets(std::uint64_t{high} << 32 | low, i, offsets + found);
    }
    for (; i < count; ++i) // the tail
        if (bytes[i] == value)
            offsets[found++] = static_cast<std::uint16_t>(i);
    return found;
}

AVX2_TARGET __attribute__((always_inline)) inline std::uint64_t
high_bits_32(const unsigned char* at)
{
    auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))));
    return static_cast<std::uint64_t>(__builtin_popcount(mask));
}

AVX2_TARGET std::uint32_t count_high_avx2(const unsigned char* bytes, std::size_t count)
{
    std::uint64_t first = 0, second = 0;
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        first += high_bits_32(bytes + i);
        second += high_bits_32(bytes + i + 32);
    }
    first += scalar_kernel.count_high(bytes + i, count - i); // the tail
    return static_cast<std::uint32_t>(first + second);
}

AVX2_TARGET std::size_t count_equal_avx2(const unsigned char* bytes, std::size_t count,
                                         unsigned char value)
{
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(value));
    std::uint64_t first = 0, second = 0;
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32));
        first += static_cast<unsigned>(__builtin_popcount(
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, wanted)))));
        second += static_cast<unsigned>(__builtin_popcount(
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, wanted)))));
    }
    return first + second + scalar_kernel.count_equal(bytes + i, count - i, value); // the tail
}

bool avx2_supported()
{
    return features().avx2;
}

// ---- AVX-512 VBMI: the whole table in four registers ---------------------

#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt,bmi2,lzcnt")))

struct table_registers {
    __m512i quarter[4];
};

// Four one-register byte permutes look up each quarter of the table with the
// low six bits; bit 6 picks within each half and bit 7 between the halves.
// (Two two-register permutes, one per half, measured 25-35% slower on the
// Xeons here: the two-register permute costs more than twice a single one.)
AVX512_TARGET __attribute__((always_inline)) inline __m512i
translate_64(__m512i bytes, const table_registers& table)
{
    const __mmask64 upper_quarter = _mm512_test_epi8_mask(bytes, _mm512_set1_epi8(0x40));
    const __mmask64 upper_half = _mm512_movepi8_mask(bytes);
    __m512i low = _mm512_maskz_permutexvar_epi8(~upper_quarter, bytes, table.quarter[0]);
    low = _mm512_mask_permutexvar_epi8(low, upper_quarter, bytes, table.quarter[1]);
    __m512i high = _mm512_maskz_permutexvar_epi8(~upper_quarter, bytes, table.quarter[2]);
    high = _mm512_mask_permutexvar_epi8(high, upper_quarter, bytes, table.quarter[3]);
    return _mm512_mask_blend_epi8(upper_half, low, high);
}

// The first `count` bytes (all of them from 64 on); count is below 256,
// since bzhi reads only the low byte of its index.
AVX512_TARGET __attribute__((always_inline)) inline __mmask64 first_bytes(std::size_t count)
{
#if defined(__x86_64__)
    return _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(count));
#else
    return count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
#endif
}

AVX512_TARGET void translate_avx512vbmi(unsigned char* bytes, std::size_t count,
                                        const unsigned char* table)
{
    table_registers registers;
    for (int i = 0; i < 4; ++i)
        registers.quarter[i] = _mm512_loadu_si512(table + 64 * i);
    // Back to front: read() has just filled the buffer, so its end is the
    // part still in L1, and the front, translated last, is what write()
    // reads first. Measured 3-5% less CPU end to end than front to back.
    std::size_t i = count / 64 * 64;
    if (i < count) {
        const __mmask64 mask = first_bytes(count - i);
        __m512i v = _mm512_maskz_loadu_epi8(mask, bytes + i);
        _mm512_mask_storeu_epi8(bytes + i, mask, translate_64(v, registers));
    }
#pragma GCC unroll 4
    while (i != 0) {
        i -= 64;
        _mm512_storeu_si512(bytes + i, translate_64(_mm512_loadu_si512(bytes + i), registers));
    }
}

// Whole vectors, then the last one overlapping the one before it (the source
// is left as it was, so its bytes translate again to the same values), or a
// masked one when the count is under 64.
AVX512_TARGET void translate_pieces_avx512vbmi(const translation_piece* pieces, std::size_t count,
                                               const unsigned char* table)
{
    table_registers registers;
    for (int i = 0; i < 4; ++i)
        registers.quarter[i] = _mm512_loadu_si512(table + 64 * i);
    for (std::size_t p = 0; p < count; ++p) {
        unsigned char* to = pieces[p].to;
        const unsigned char* from = pieces[p].from;
        const std::size_t length = pieces[p].count;
        if (length < 64) {
            const __mmask64 mask = first_bytes(length);
            _mm512_mask_storeu_epi8(to, mask,
                                    translate_64(_mm512_maskz_loadu_epi8(mask, from), registers));
            continue;
        }
        std::size_t i = 0;
        for (; i + 64 <= length; i += 64)
            _mm512_storeu_si512(to + i, translate_64(_mm512_loadu_si512(from + i), registers));
        if (i < length)
            _mm512_storeu_si512(to + length - 64,
                                translate_64(_mm512_loadu_si512(from + length - 64), registers));
    }
}

AVX512_TARGET std::size_t find_all_avx512vbmi(const unsigned char* bytes, std::size_t count,
                                              unsigned char value, std::uint16_t* offsets)
{
    const __m512i wanted = _mm512_set1_epi8(static_cast<char>(value));
    std::size_t found = 0;
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64)
        found += put_offsets(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(bytes + i), wanted), i,
                             offsets + found);
    if (i < count) {
        const __mmask64 mask = first_bytes(count - i);
        found += put_offsets(
            _mm512_mask_cmpeq_epi8_mask(mask, _mm512_maskz_loadu_epi8(mask, bytes + i), wanted), i,
            offsets + found);
    }
    return found;
}

AVX512_TARGET __attribute__((always_inline)) inline std::uint64_t high_bits_64(__m512i bytes)
{
    return static_cast<std::uint64_t>(__builtin_popcountll(_mm512_movepi8_mask(bytes)));
}

AVX512_TARGET std::uint32_t count_high_avx512vbmi(const unsigned char* bytes, std::size_t count)
{
    std::uint64_t first = 0, second = 0;
    std::size_t i = 0;
    for (; i + 128 <= count; i += 128) {
        first += high_bits_64(_mm512_loadu_si512(bytes + i));
        second += high_bits_64(_mm512_loadu_si512(bytes + i + 64));
    }
    for (; i < count; i += 64)
        first += high_bits_64(_mm512_maskz_loadu_epi8(first_bytes(count - i), bytes + i));
    return static_cast<std::uint32_t>(first + second);
}

AVX512_TARGET std::size_t count_equal_avx512vbmi(const unsigned char* bytes, std::size_t count,
                                                 unsigned char value)
{
    const __m512i wanted = _mm512_set1_epi8(static_cast<char>(value));
    std::uint64_t first = 0, second = 0;
    std::size_t i = 0;
    for (; i + 128 <= count; i += 128) {
        first += static_cast<std::uint64_t>(
            __builtin_popcountll(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(bytes + i), wanted)));
        second += static_cast<std::uint64_t>(__builtin_popcountll(
            _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(bytes + i + 64), wanted)));
    }
    for (; i < count; i += 64)
        first += static_cast<std::uint64_t>(__builtin_popcountll(_mm512_mask_cmpeq_epi8_mask(
            first_bytes(count - i), _mm512_maskz_loadu_epi8(first_bytes(count - i), bytes + i),
            wanted)));
    return first + second;
}

// The count of data[0, count) without its trailing EBCDIC blanks, from the
// bytes that are not blanks among the last 64 (bit i: data[count - 64 + i]).
AVX512_TARGET __attribute__((always_inline)) inline std::uint32_t
without_blanks(std::uint32_t count, __mmask64 others)
{
#if defined(__x86_64__)
    return count - static_cast<std::uint32_t>(_lzcnt_u64(others));
#else
    const auto high = static_cast<std::uint32_t>(others >> 32);
    return count -
           (high != 0 ? _lzcnt_u32(high) : 32 + _lzcnt_u32(static_cast<std::uint32_t>(others)));
#endif
}

// A record at a time, its data translated in registers as it is copied, so
// that each byte is loaded and stored once and the record costs a few
// instructions: up to 64 bytes by masked moves, up to 128 by two vectors
// (the second ending at the data's end, overlapping the first), longer ones
// by a loop. Line ends are looked for in the translated bytes as they pass.
// (A second vector stored past the trimmed data is overwritten by the line
// end and the next line; the data's last byte is read from the input, never
// from the output just stored, which would wait on the store.)
// One loop per form of record and treatment of blanks, with the job's
// bounds in a copy of its own, which the stores of output bytes cannot alias
// (they could the caller's, which would then be read again per record).
template <bool fixed_length, bool keep_blanks>
AVX512_TARGET void records_to_lines_as(record_lines& result)
{
    const record_lines job = result;
    table_registers registers;
    for (int i = 0; i < 4; ++i)
        registers.quarter[i] = _mm512_loadu_si512(job.table + 64 * i);
    const __m512i blanks = _mm512_set1_epi8(0x40);
    const __m512i lf = _mm512_set1_epi8('\n');
    const int cr_source = job.cr_source;
    const std::uint32_t line_end_length = job.line_end_length;
    unsigned char line_end[2];
    std::memcpy(line_end, job.line_end, 2);
    const unsigned char* at = job.in;
    unsigned char* out = job.out;
    std::uint64_t lines = 0;
    result.marked = nullptr;
    const unsigned char* data;
    std::uint32_t count;
    while (const unsigned char* after = next_record_of<fixed_length>(job, at, data, count)) {
        at = after;
        __mmask64 line_ends;
        if (count <= 64) {
            __mmask64 mask = first_bytes(count);
            const __m512i bytes = _mm512_maskz_loadu_epi8(mask, data);
            if (!keep_blanks) {
                // The bits past the data are clear, as a blank's are: the
                // highest bit set is the last byte that is not a blank.
                count = without_blanks(64, _mm512_mask_cmpneq_epi8_mask(mask, bytes, blanks));
                mask = first_bytes(count);
            }
            const __m512i line = translate_64(bytes, registers);
            line_ends = _mm512_mask_cmpeq_epi8_mask(mask, line, lf);
            _mm512_mask_storeu_epi8(out, mask, line);
        } else if (count <= 128) {
            const std::uint32_t whole = count;
            const __m512i head = _mm512_loadu_si512(data);
            const __m512i tail = _mm512_loadu_si512(data + whole - 64);
            if (!keep_blanks) {
                const __mmask64 others = _mm512_cmpneq_epi8_mask(tail, blanks);
                // With the last 64 bytes all blanks, the line ends in the head
                // before them.
                count = others != 0 ? without_blanks(whole, others)
                                    : without_blanks(64, _mm512_cmpneq_epi8_mask(head, blanks));
            }
            const __m512i head_line = translate_64(head, registers);
            const __m512i tail_line = translate_64(tail, registers);
            _mm512_storeu_si512(out, head_line);
            _mm512_storeu_si512(out + whole - 64, tail_line);
            // Tail byte i is data byte whole - 64 + i: within the line below count.
            const __mmask64 in_tail =
                count > whole - 64 ? first_bytes(count - (whole - 64)) : __mmask64{0};
            line_ends = _mm512_mask_cmpeq_epi8_mask(first_bytes(count), head_line, lf) |
                        _mm512_mask_cmpeq_epi8_mask(in_tail, tail_line, lf);
        } else {
            if (!keep_blanks)
                while (count > 0 && data[count - 1] == 0x40)
                    --count;
            line_ends = 0;
            std::uint32_t i = 0;
            for (; i + 64 <= count; i += 64) {
                const __m512i line = translate_64(_mm512_loadu_si512(data + i), registers);
                line_ends |= _mm512_cmpeq_epi8_mask(line, lf);
                _mm512_storeu_si512(out + i, line);
            }
            if (i < count) {
                const __mmask64 mask = first_bytes(count - i);
                const __m512i line =
                    translate_64(_mm512_maskz_loadu_epi8(mask, data + i), registers);
                line_ends |= _mm512_mask_cmpeq_epi8_mask(mask, line, lf);
                _mm512_mask_storeu_epi8(out + i, mask, line);
            }
        }
        out += count;
        std::memcpy(out, line_end, 2);
        out += line_end_length;
        ++lines;
        if ((line_ends != 0) | (count > 0 && data[count - 1] == cr_source)) [[unlikely]] {
            result.marked = data;
            result.marked_count = count;
            break;
        }
    }
    result.lines = lines;
    result.in = at;
    result.out = out;
}

AVX512_TARGET void records_to_lines_avx512vbmi(record_lines& job)
{
    if (job.record_length != 0)
        job.keep_blanks ? records_to_lines_as<true, true>(job)
                        : records_to_lines_as<true, false>(job);
    else
        job.keep_blanks ? records_to_lines_as<false, true>(job)
                        : records_to_lines_as<false, false>(job);
}

// A record of any length: its data translated (count bytes from `from`) a
// vector at a time, then, for fixed-length records, blanks to `length`.
// Returns the record's end.
AVX512_TARGET unsigned char* put_record_512(unsigned char* out, const unsigned char* from,
                                            std::uint32_t count, std::uint32_t length,
                                            const table_registers& registers)
{
    for (std::uint32_t i = 0; i < count; i += 64) {
        const __mmask64 mask = first_bytes(std::min(count - i, 64u));
        _mm512_mask_storeu_epi8(out + i, mask,
                                translate_64(_mm512_maskz_loadu_epi8(mask, from + i), registers));
    }
    for (std::uint32_t i = count; i < length; i += 64)
        _mm512_mask_storeu_epi8(out + i, first_bytes(std::min(length - i, 64u)),
                                _mm512_set1_epi8(0x40));
    return out + std::max(count, length);
}

// The line ends of a window of the input found first, in one pass without
// a branch per line, as find_all does; then a line at a time, its length
// known: up to 128 bytes loaded in two vectors, translated in registers and
// stored with the padding blended in, or after the RDW. Longer lines and
// records take a loop.
template <bool fixed_length> AVX512_TARGET void lines_to_records_as(line_records& result)
{
    constexpr std::size_t window = 4096;
    const line_records job = result; // not aliased by the output's stores
    table_registers registers;
    for (int i = 0; i < 4; ++i)
        registers.quarter[i] = _mm512_loadu_si512(job.table + 64 * i);
    const __m512i blanks = _mm512_set1_epi8(0x40);
    const std::uint32_t length = job.record_length;
    const unsigned char* line = job.in;
    const unsigned char* scan = line;
    unsigned char* out = job.out;
    std::uint64_t lines = 0;
    std::uint16_t line_ends[window];
    bool stopped = false;
    while (scan != job.end && !stopped) {
        const std::size_t size = std::min(window, static_cast<std::size_t>(job.end - scan));
        const std::size_t found = find_all_avx512vbmi(scan, size, '\n', line_ends);
        for (std::size_t k = 0; k < found; ++k) {
            const unsigned char* const line_end = scan + line_ends[k];
            auto count = static_cast<std::uint32_t>(line_end - line);
            if (count > 0 && line_end[-1] == '\r')
                --count;
            if (count > job.longest || out > job.limit) {
                stopped = true;
                break;
            }
            if (!fixed_length) {
                const std::uint32_t rdw = count + job.rdw_counted;
                const unsigned char bytes[4] = {static_cast<unsigned char>(rdw >> 8),
                                                static_cast<unsigned char>(rdw), 0, 0};
                std::memcpy(out, bytes, 4);
                out += 4;
            }
            const std::uint32_t record = fixed_length ? length : count;
            if (count <= 128 && record <= 128) {
                // Data bytes where the line has them, blanks after them. Fixed
                // records of 64 bytes or less have no second vector; lines to
                // RDW records store it, masked, rather than guess whether they
                // do.
                const std::uint32_t rest = count > 64 ? count - 64 : 0;
                const __m512i head = _mm512_maskz_loadu_epi8(first_bytes(count), line);
                _mm512_mask_storeu_epi8(out, first_bytes(record),
                                        _mm512_mask_blend_epi8(first_bytes(count), blanks,
                                                               translate_64(head, registers)));
                if (!fixed_length || length > 64) {
                    const __m512i tail = _mm512_maskz_loadu_epi8(first_bytes(rest), line + 64);
                    _mm512_mask_storeu_epi8(out + 64, first_bytes(record > 64 ? record - 64 : 0),
                                            _mm512_mask_blend_epi8(first_bytes(rest), blanks,
                                                                   translate_64(tail, registers)));
                }
                out += record;
            } else {
                out = put_record_512(out, line, count, fixed_length ? length : 0, registers);
            }
            ++lines;
            line = line_end + 1;
        }
        scan += size;
        // A line longer than any record: where the lines stop.
        if (static_cast<std::size_t>(scan - line) > job.longest + 1)
            break;
    }
    result.lines = lines;
    result.in = line;
    result.out = out;
}

AVX512_TARGET void lines_to_records_avx512vbmi(line_records& job)
{
    job.record_length != 0 ? lines_to_records_as<true>(job) : lines_to_records_as<false>(job);
}

bool avx512vbmi_supported()
{
    return features().avx512vbmi;
}

} // namespace

const byte_kernel avx2_kernel = {
    "avx2",        avx2_supported,  translate_avx2,   translate_pieces_avx2,
    find_all_avx2, count_high_avx2, count_equal_avx2, records_to_lines_avx2,
    nullptr};
const byte_kernel avx512vbmi_kernel = {"avx512vbmi",
                                       avx512vbmi_supported,
                                       translate_avx512vbmi,
                                       translate_pieces_avx512vbmi,
                                       find_all_avx512vbmi,
                                       count_high_avx512vbmi,
                                       count_equal_avx512vbmi,
                                       records_to_lines_avx512vbmi,
                                       lines_to_records_avx512vbmi};

#endif
