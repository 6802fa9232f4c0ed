// The reference loops: one table look-up per byte.
#include "kernels.h"

namespace {

bool always_supported()
{
    return true;
}

void translate_scalar(unsigned char* bytes, std::size_t count, const unsigned char* table)
{
    // In place; a count of 0 touches nothing.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = table[bytes[i]];
}

void translate_pieces_scalar(const translation_piece* pieces, std::size_t count,
                             const unsigned char* table)
{
    for (std::size_t p = 0; p < count; ++p)
        for (std::size_t i = 0; i < pieces[p].count; ++i)
            pieces[p].to[i] = table[pieces[p].from[i]];
}

std::size_t find_all_scalar(const unsigned char* bytes, std::size_t count, unsigned char value,
                            std::uint16_t* offsets)
{
    std::size_t found = 0;
    // Offsets fit in 16 bits because count is at most 65536, so the largest is 65535.
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] == value)
            offsets[found++] = static_cast<std::uint16_t>(i);
    return found;
}

std::uint32_t count_high_scalar(const unsigned char* bytes, std::size_t count)
{
    std::uint32_t high = 0;
    for (std::size_t i = 0; i < count; ++i)
        high += bytes[i] >> 7;
    return high;
}

std::size_t count_equal_scalar(const unsigned char* bytes, std::size_t count, unsigned char value)
{
    std::size_t equal = 0;
    // The comparison adds as 0 or 1.
    for (std::size_t i = 0; i < count; ++i)
        equal += bytes[i] == value;
    return equal;
}

void records_to_lines_scalar(record_lines& job)
{
    const unsigned char* at = job.in;
    unsigned char* out = job.out;
    job.lines = 0;
    job.marked = nullptr;
    const unsigned char* data;
    std::uint32_t count;
    // Record_length picks fixed records or RDW records; a null result, past job.last or an unsound
    // RDW, ends the loop with job.in at that record for the caller.
    while (const unsigned char* after = job.record_length != 0
                                            ? next_record_of<true>(job, at, data, count)
                                            : next_record_of<false>(job, at, data, count)) {
        at = after;
        // Trailing 0x40 bytes go: data C1 C2 40 40 leaves count 2; a record of only blanks becomes
        // an empty line.
        if (!job.keep_blanks)
            while (count > 0 && data[count - 1] == 0x40)
                --count;
        // Tested on the untranslated data after trimming; a cr_source of -1 equals no byte, so it
        // never marks.
        bool marked = count > 0 && data[count - 1] == job.cr_source;
        for (std::uint32_t i = 0; i < count; ++i) {
            out[i] = job.table[data[i]];
            marked |= out[i] == '\n';
        }
        out += count;
        // The line end is written even after empty data.
        for (std::uint32_t i = 0; i < job.line_end_length; ++i)
            *out++ = job.line_end[i];
        ++job.lines;
        // Stops right after the marked line so the caller handles it; job.in already points past
        // that record.
        if (marked) {
            job.marked = data;
            job.marked_count = count;
            break;
        }
    }
    job.in = at;
    job.out = out;
}

void lines_to_records_scalar(line_records& job)
{
    const unsigned char* at = job.in;
    unsigned char* out = job.out;
    job.lines = 0;
    // The limit is checked only before a record begins, so the last one may run past it.
    for (; at < job.end && out <= job.limit; ++job.lines) {
        const unsigned char* lf = at;
        while (lf < job.end && *lf != '\n')
            ++lf;
        // A line without its LF stays unread; job.in is left at its start for the next call.
        if (lf == job.end)
            break;
        auto count = static_cast<std::uint32_t>(lf - at);
        // Data 41 42 0D 0A gives count 2.
        if (count > 0 && lf[-1] == '\r')
            --count;
        // Too long: the lines already written stand and job.in points at this one.
        if (count > job.longest)
            break;
        if (job.record_length == 0) {
            // Data of 10 bytes with rdw_counted 4 gives length 14, written as 00 0E 00 00.
            const std::uint32_t length = count + job.rdw_counted;
            *out++ = static_cast<unsigned char>(length >> 8);
            *out++ = static_cast<unsigned char>(length);
            *out++ = 0;
            *out++ = 0;
        }
        for (std::uint32_t i = 0; i < count; ++i)
            *out++ = job.table[at[i]];
        // Runs zero times for RDW records; record_length 8 with count 3 adds 5 blanks.
        for (std::uint32_t i = count; i < job.record_length; ++i)
            *out++ = 0x40;
        at = lf + 1;
    }
    job.in = at;
    job.out = out;
}

} // namespace

const byte_kernel scalar_kernel = {"scalar",
                                   always_supported,
                                   translate_scalar,
                                   translate_pieces_scalar,
                                   find_all_scalar,
                                   count_high_scalar,
                                   count_equal_scalar,
                                   records_to_lines_scalar,
                                   lines_to_records_scalar};
