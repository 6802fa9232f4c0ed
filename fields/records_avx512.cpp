// CSV rows of plain layouts back to records by AVX-512 (VBMI and VBMI2).
//
// The numbers of a row are read a chunk at a time (see plan_record_chunks):
// 64 bytes of text from one load, the masks of its commas, points, minus
// signs and digits, and from them, for every cell at once, where its digits
// start, where its whole part ends and where it ends (compressed out of an
// index vector, one lane per cell). Each byte or nibble of the chunk's fields
// then takes its digit by one permute, right-aligned before the point and
// left-aligned after it, zero where the cell has none, and the sign. Anything
// else (a '+', a quote, a CR before the last cell, more digits than the
// PICTURE shows, digits past the scale even zeros, an empty cell) leaves the
// row to the scalar way, which stays the reference.
#include "rows.h"

#include <bit>
#include <cstring>

namespace {

bool chunk_takes(const plain_field& field)
{
    const field_shape& shape = field.shape;
    return field.fast && (shape.kind == FIELD_PACKED || shape.kind == FIELD_ZONED) &&
           shape.scale >= 0 && shape.scale <= shape.digits;
}

} // namespace

void plan_record_chunks(record_builder& builder)
{
    const std::vector<plain_field>& plain = builder.plain;
    builder.chunks.clear();
    for (std::size_t f = 0; f < plain.size();) {
        if (!chunk_takes(plain[f])) {
            ++f;
            continue;
        }
        record_chunk chunk;
        chunk.first = static_cast<std::uint32_t>(f);
        chunk.packed = plain[f].shape.kind == FIELD_PACKED;
        chunk.offset = plain[f].offset;
        unsigned slots = 0, text = 0;
        std::size_t g = f;
        for (; g < plain.size(); ++g) {
            const plain_field& field = plain[g];
            const field_shape& shape = field.shape;
            if (!chunk_takes(field) || (shape.kind == FIELD_PACKED) != chunk.packed ||
                field.offset != chunk.offset + chunk.size)
                break;
            const unsigned width = chunk.packed ? 2 * shape.size : shape.size;
            // Its longest cell: a sign, the digits, the point, the comma or
            // the line end (CR LF).
            const unsigned longest = (shape.sign != SIGN_NONE) + shape.digits + (shape.scale > 0) +
                                     1 + (g + 1 == plain.size());
            if (slots + width > 64 || text + longest > 64)
                break;
            const unsigned lane = static_cast<unsigned>(g - f);
            const int whole = shape.digits - shape.scale;
            const unsigned first_digit = width - shape.digits - chunk.packed;
            for (unsigned k = first_digit; k < first_digit + shape.digits; ++k) {
                const int d = static_cast<int>(k - first_digit);
                chunk.digit_slots |= std::uint64_t{1} << (slots + k);
                chunk.slot_offset[slots + k] = static_cast<signed char>(d - whole + (d >= whole));
            }
            for (unsigned k = 0; k < width; ++k)
                chunk.slot_lane[slots + k] = static_cast<unsigned char>(lane);
            const unsigned sign_slot = !chunk.packed && shape.sign == SIGN_LEADING ? 0 : width - 1;
            chunk.sign_slots |= std::uint64_t{1} << (slots + sign_slot);
            const bool signed_field = shape.sign != SIGN_NONE;
            chunk.unsigned_lanes |= std::uint64_t{!signed_field} << lane;
            chunk.most_whole[lane] = static_cast<unsigned char>(whole);
            chunk.most_fraction[lane] = static_cast<unsigned char>(shape.scale);
            const unsigned sign = signed_field ? 0xC : 0xF;
            chunk.sign[lane] = static_cast<unsigned char>(chunk.packed ? sign : sign << 4);
            slots += width;
            text += longest;
            chunk.size += shape.size;
        }
        chunk.fields = static_cast<std::uint32_t>(g - f);
        chunk.last = g == plain.size();
        builder.chunks.push_back(chunk);
        f = g;
    }
}

#if defined(__x86_64__)
#include <immintrin.h>

#define RECORDS_AVX512                                                                             \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2")))

namespace {

// The bytes of from at index (gcc's plain form warns of an undefined source).
RECORDS_AVX512 inline __m512i permute(__m512i index, __m512i from)
{
    return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, from);
}

// A chunk in registers: loaded once for a loop of rows of one chunk.
struct chunk_registers {
    __m512i slot_lane, slot_offset, most_whole, most_fraction, sign;
};

RECORDS_AVX512 inline chunk_registers load_chunk(const record_chunk& chunk)
{
    return {_mm512_loadu_si512(chunk.slot_lane), _mm512_loadu_si512(chunk.slot_offset),
            _mm512_loadu_si512(chunk.most_whole), _mm512_loadu_si512(chunk.most_fraction),
            _mm512_loadu_si512(chunk.sign)};
}

// The chunk's cells at text (readable bytes of them) into the record: how
// many bytes of text they take with the comma or line end after them, or 0
// when the scalar way must read the row.
RECORDS_AVX512 inline std::size_t read_chunk(const record_chunk& chunk,
                                             const chunk_registers& vectors, const char* text,
                                             std::size_t readable, unsigned char* record)
{
    const __mmask64 loaded = readable >= 64 ? ~__mmask64{0} : _bzhi_u64(~0ull, readable);
    const __m512i bytes = _mm512_maskz_loadu_epi8(loaded, text);
    const std::uint64_t commas = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(','));
    const std::uint64_t line_feeds = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n'));
    const std::uint64_t points = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('.'));
    const std::uint64_t minus = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('-'));
    const std::uint64_t digits =
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
    std::uint64_t ends = commas | line_feeds;
    std::uint64_t cr_ends = 0; // a CR of a CR LF that ends the row
    if (chunk.last) {
        cr_ends = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\r')) & (line_feeds >> 1);
        ends |= cr_ends;
    }
    // The end of the chunk's last cell, and the cells' bytes up to it.
    const std::uint64_t end = _pdep_u64(std::uint64_t{1} << (chunk.fields - 1), ends);
    if (end == 0)
        return 0;
    const std::uint64_t cells = end | (end - 1);
    const std::uint64_t stops = ends & cells;
    // Commas between the cells; after the last one a comma, or the line end
    // when it is the row's last.
    if ((stops & ~commas) != (chunk.last ? end : 0) ||
        (cells & ~(stops | points | minus | digits)) != 0)
        return 0;
    const std::uint64_t starts = ((stops << 1) | 1) & cells;
    if ((minus & cells & ~starts) != 0)
        return 0;
    const std::uint64_t negative = _pext_u64(minus, starts); // per lane
    if ((negative & chunk.unsigned_lanes) != 0)
        return 0;
    // From each point, a carry runs up to its cell's end: a point it reaches
    // is a second one, and the end it reaches is not the whole part's.
    const std::uint64_t point_set = points & cells;
    const std::uint64_t carried = (~stops + point_set) ^ ~stops ^ point_set;
    if ((point_set & carried) != 0)
        return 0;
    const std::uint64_t whole_ends = point_set | (stops & ~carried);
    const std::uint64_t digit_starts = (starts & ~minus) | ((starts & minus) << 1);

    alignas(64) static constexpr unsigned char iota_bytes[64] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    const __m512i iota = _mm512_load_si512(iota_bytes);
    const __m512i cell_end = _mm512_maskz_compress_epi8(stops, iota);
    const __m512i whole_end = _mm512_maskz_compress_epi8(whole_ends, iota);
    const __m512i digit_start = _mm512_maskz_compress_epi8(digit_starts, iota);
    const __m512i whole = _mm512_sub_epi8(whole_end, digit_start);
    const __m512i fraction =
        _mm512_subs_epu8(_mm512_sub_epi8(cell_end, whole_end), _mm512_set1_epi8(1));
    const __mmask64 lanes = _bzhi_u64(~0ull, chunk.fields);
    const __mmask64 refused = _mm512_mask_cmpgt_epu8_mask(lanes, whole, vectors.most_whole) |
                              _mm512_mask_cmpgt_epu8_mask(lanes, fraction, vectors.most_fraction) |
                              _mm512_mask_cmpeq_epi8_mask(lanes, _mm512_add_epi8(whole, fraction),
                                                          _mm512_setzero_si512());
    if (refused != 0)
        return 0;

    // Each slot's digit: its index from its lane's whole end, taken when it
    // lies within the lane's digits.
    const __m512i slot_lane = vectors.slot_lane;
    const __m512i index = _mm512_add_epi8(permute(slot_lane, whole_end), vectors.slot_offset);
    const __mmask64 taken =
        _mm512_mask_cmpge_epu8_mask(chunk.digit_slots, index, permute(slot_lane, digit_start)) &
        _mm512_cmplt_epu8_mask(index, permute(slot_lane, cell_end));
    const __m512i digit = _mm512_and_si512(_mm512_maskz_permutexvar_epi8(taken, index, bytes),
                                           _mm512_set1_epi8(0x0F));
    const __m512i positive = vectors.sign;
    const __m512i sign =
        permute(slot_lane, _mm512_mask_add_epi8(positive, negative, positive,
                                                _mm512_set1_epi8(chunk.packed ? 0x01 : 0x10)));
    unsigned char* to = record + chunk.offset;
    const __mmask64 stored = _bzhi_u64(~0ull, chunk.size);
    if (chunk.packed) {
        const __m512i nibbles = _mm512_mask_mov_epi8(digit, chunk.sign_slots, sign);
        const __m256i packed = _mm512_maskz_cvtepi16_epi8(
            ~__mmask32{0}, _mm512_maddubs_epi16(nibbles, _mm512_set1_epi16(0x0110)));
        _mm512_mask_storeu_epi8(to, stored, _mm512_castsi256_si512(packed));
    } else {
        const __m512i zones =
            _mm512_mask_mov_epi8(_mm512_set1_epi8(static_cast<char>(0xF0)), chunk.sign_slots, sign);
        _mm512_mask_storeu_epi8(to, stored, _mm512_or_si512(digit, zones));
    }
    return static_cast<std::size_t>(std::countr_zero(end)) + 1 + ((end & cr_ends) != 0);
}

// build_plain_record_avx512, inline in the loop of rows.
RECORDS_AVX512 inline std::size_t vector_row(const record_builder& builder, const char* text,
                                             std::size_t readable, unsigned char* out)
{
    if (readable == 0 || text[0] == '\n' || text[0] == '\r')
        return 0; // a blank line, skipped by the general reader
    if (!builder.blanks.empty())
        std::memcpy(out, builder.blanks.data(), builder.blanks.size());
    const char* at = text;
    const char* limit = text + readable;
    const std::size_t count = builder.plain.size();
    const record_chunk* chunk = builder.chunks.data();
    const record_chunk* chunks_end = chunk + builder.chunks.size();
    for (std::size_t f = 0; f < count;) {
        if (chunk != chunks_end && chunk->first == f) {
            const std::size_t used = read_chunk(*chunk, load_chunk(*chunk), at,
                                                static_cast<std::size_t>(limit - at), out);
            if (used == 0)
                return 0;
            at += used;
            f += chunk->fields;
            ++chunk;
            continue;
        }
        at = put_plain_field(builder, builder.plain[f], at, limit, out);
        if (at == nullptr)
            return 0;
        if (++f < count) {
            if (at == limit || *at != ',')
                return 0;
            ++at;
        } else {
            const std::size_t line_end = plain_line_end(at, limit);
            if (line_end == 0)
                return 0;
            at += line_end;
        }
    }
    return static_cast<std::size_t>(at - text);
}

} // namespace

RECORDS_AVX512 std::size_t build_plain_record_avx512(const record_builder& builder,
                                                     const char* text, std::size_t readable,
                                                     unsigned char* out)
{
    return builder.chunks.empty() ? 0 : vector_row(builder, text, readable, out);
}

namespace {

// Rows one after another, each by row (a functor), else by the scalar way.
template <typename Row>
RECORDS_AVX512 inline std::size_t loop_rows(const record_builder& builder, const char* text,
                                            std::size_t readable, unsigned char* out,
                                            std::size_t stride, std::size_t& count, const Row& row)
{
    std::size_t used = 0, built = 0;
    for (; built < count; ++built, out += stride) {
        std::size_t length = row(text + used, readable - used, out);
        if (length == 0)
            length = build_plain_record_scalar(builder, text + used, readable - used, out);
        if (length == 0)
            break;
        used += length;
    }
    count = built;
    return used;
}

// A row that is one chunk: its vectors stay in registers.
struct one_chunk_row {
    const record_builder& builder;
    const record_chunk& chunk;
    chunk_registers vectors;
    bool blanks;

    RECORDS_AVX512 std::size_t operator()(const char* text, std::size_t readable,
                                          unsigned char* out) const
    {
        if (blanks)
            std::memcpy(out, builder.blanks.data(), builder.blanks.size());
        return read_chunk(chunk, vectors, text, readable, out);
    }
};

struct chunked_row {
    const record_builder& builder;

    RECORDS_AVX512 std::size_t operator()(const char* text, std::size_t readable,
                                          unsigned char* out) const
    {
        return vector_row(builder, text, readable, out);
    }
};

} // namespace

RECORDS_AVX512 std::size_t build_plain_records_avx512(const record_builder& builder,
                                                      const char* text, std::size_t readable,
                                                      unsigned char* out, std::size_t stride,
                                                      std::size_t& count)
{
    const record_chunk& first = builder.chunks[0];
    if (builder.chunks.size() == 1 && first.fields == builder.plain.size())
        return loop_rows(builder, text, readable, out, stride, count,
                         one_chunk_row{builder, first, load_chunk(first), !builder.blanks.empty()});
    return loop_rows(builder, text, readable, out, stride, count, chunked_row{builder});
}

#else

std::size_t build_plain_record_avx512(const record_builder&, const char*, std::size_t,
                                      unsigned char*)
{
    return 0;
}

std::size_t build_plain_records_avx512(const record_builder& builder, const char* text,
                                       std::size_t readable, unsigned char* out, std::size_t stride,
                                       std::size_t& count)
{
    return build_plain_records_scalar(builder, text, readable, out, stride, count);
}

#endif
