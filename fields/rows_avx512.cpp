// The rows of plain layouts by AVX-512 (VBMI and VBMI2): each chunk of
// numeric fields (see plan_row_chunks) loaded, spread to a nibble a byte,
// checked, and its text compressed out of one vector, leading zeros and
// plus signs dropped by a mask. The scalar walk, write_plain_row, stays the
// reference; a value these loops refuse sends the row there.
#include "rows.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#define ROWS_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

namespace {

// The chunk's text at out (64 bytes of room); its length, or -1 when a value
// is not one of its field.
ROWS_AVX512 __attribute__((always_inline)) inline int
write_chunk(const row_chunk& chunk, const unsigned char* bytes, char* out)
{
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    const __m512i loaded = _mm512_maskz_loadu_epi8(chunk.load, bytes + chunk.offset);
    // (The maskz form: gcc's plain one warns of an undefined source.)
    const __m512i picked =
        _mm512_maskz_permutexvar_epi8(~__mmask64{0}, _mm512_loadu_si512(chunk.gather), loaded);
    const __m512i nibbles =
        _mm512_mask_blend_epi8(chunk.high, _mm512_and_si512(picked, nibble),
                               _mm512_and_si512(_mm512_srli_epi16(picked, 4), nibble));
    const __mmask64 negative =
        _mm512_mask_cmpeq_epi8_mask(chunk.sign, nibbles, _mm512_set1_epi8(0x0B)) |
        _mm512_mask_cmpeq_epi8_mask(chunk.sign, nibbles, _mm512_set1_epi8(0x0D));
    const __mmask64 bad =
        _mm512_mask_cmpgt_epu8_mask(chunk.digit, nibbles, _mm512_set1_epi8(9)) |
        _mm512_mask_cmplt_epu8_mask(chunk.sign, nibbles, _mm512_set1_epi8(0x0A)) |
        (negative & ~chunk.may_be_negative) |
        _mm512_mask_test_epi8_mask(chunk.must_be_zero, nibbles, nibbles) |
        _mm512_mask_cmplt_epu8_mask(chunk.zoned, loaded, _mm512_set1_epi8(char(0xF0)));
    if (bad != 0)
        return -1;
    // A field's leading zeros: the run of zero digits from its first lead
    // digit, found by the carry that adding that digit's bit sends through
    // it. Its last digit before the point is never a lead one, so no carry
    // leaves its field.
    const std::uint64_t zeros = _mm512_mask_testn_epi8_mask(chunk.lead, nibbles, nibbles);
    const std::uint64_t leading = ((zeros + chunk.starts) ^ zeros) & zeros;
    const std::uint64_t keep = (chunk.digit & ~leading) | chunk.constant | negative;
    const __m512i text = _mm512_mask_blend_epi8(chunk.digit, _mm512_loadu_si512(chunk.text),
                                                _mm512_add_epi8(nibbles, _mm512_set1_epi8('0')));
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, text));
    return std::popcount(keep);
}

} // namespace

namespace {

ROWS_AVX512 __attribute__((always_inline)) inline char*
write_row_avx512(row_writer& writer, const unsigned char* bytes, std::uint32_t available, char* out)
{
    const unsigned char* end = bytes + available;
    const std::size_t count = writer.plain.size();
    char* at = out;
    for (std::size_t f = 0; f < count;) {
        const int chunk = writer.chunk_at[f];
        if (chunk >= 0) {
            const row_chunk& c = writer.chunks[static_cast<std::size_t>(chunk)];
            const int length = write_chunk(c, bytes, at);
            if (length < 0)
                return nullptr;
            at += length;
            f += c.fields;
            continue;
        }
        at = put_row_field(writer, writer.plain[f], f == 0, bytes, end, at);
        if (at == nullptr)
            return nullptr;
        ++f;
    }
    if (writer.crlf)
        *at++ = '\r';
    *at++ = '\n';
    return at;
}

} // namespace

ROWS_AVX512 char* write_plain_row_avx512(row_writer& writer, const unsigned char* bytes,
                                         std::uint32_t available, char* out)
{
    return write_row_avx512(writer, bytes, available, out);
}

ROWS_AVX512 std::size_t write_plain_rows_avx512(row_writer& writer, const unsigned char* bytes,
                                                std::uint32_t record_length, std::size_t count,
                                                char* out, const char* limit, char*& end)
{
    const std::size_t room = writer.row.size();
    std::size_t done = 0;
    if (writer.chunks.size() == 1 && writer.chunks[0].fields == writer.plain.size()) {
        // Rows of one chunk (numbers only): the chunk's masks kept in
        // registers, a copy the rows written cannot alias.
        const row_chunk chunk = writer.chunks[0];
        const char* line_end = writer.crlf ? "\r\n" : "\n";
        const int line_end_size = writer.crlf ? 2 : 1;
        for (; done < count && static_cast<std::size_t>(limit - out) >= room; ++done) {
            const int length = write_chunk(chunk, bytes, out);
            if (length < 0)
                break;
            out += length;
            std::memcpy(out, line_end, 2);
            out += line_end_size;
            bytes += record_length;
        }
        end = out;
        return done;
    }
    for (; done < count && static_cast<std::size_t>(limit - out) >= room; ++done) {
        char* row_end = write_row_avx512(writer, bytes, record_length, out);
        if (row_end == nullptr)
            break;
        out = row_end;
        bytes += record_length;
    }
    end = out;
    return done;
}

#endif
