// The byte loops behind translate_buffer, translate_copy, find_all_bytes,
// count_high_bytes and count_equal_bytes, and the record framer's loop for
// records to lines, one set per
// instruction set. The scalar set is the reference every other one is tested
// against; the library picks the best set the CPU can run on first use.
#pragma once

#include <cstddef>
#include <cstdint>

// count bytes translated from `from` to `to`. The destination overlaps
// neither its own source nor any other piece's source or destination.
struct translation_piece {
    unsigned char* to;
    const unsigned char* from;
    std::size_t count;
};

// Whole records to lines in one pass: the record framer's loop for the
// records that lie whole in its input. Each record's data becomes a line:
// translated through `table`, without its trailing EBCDIC blanks (0x40)
// unless keep_blanks, followed by line_end[0, line_end_length). The records
// are record_length bytes each or, when record_length is 0, each led by an
// RDW: two bytes of length (big-endian), counting the RDW itself when
// rdw_counted is 4 and not when it is 0, then two zero bytes.
struct record_lines {
    const unsigned char* in;   // the first record; on return, where the lines stopped
    const unsigned char* last; // no record begins after this
    const unsigned char* end;  // nor ends after this (and RDW records: last <= end - 4)
    unsigned char* out;        // the first line; on return, the end of the lines
    const unsigned char* table;
    std::uint32_t record_length;
    std::uint32_t rdw_counted;
    bool keep_blanks;
    unsigned char line_end[2];
    std::uint32_t line_end_length;
    int cr_source; // data ending in this byte reads as a line end; -1: none does
    // On return: the lines written and, when the last one's data reads as a
    // line end (holds a byte that becomes LF, or ends in cr_source), that
    // data without its trailing blanks; the lines stop after such a one.
    std::uint64_t lines;
    const unsigned char* marked;
    std::uint32_t marked_count;
};

// The record at `at`: its data and their count, and where the next record
// begins; nullptr when it begins after job.last or is not whole and sound
// (an RDW whose last two bytes are not zero, whose length is less than it
// counts, or whose record ends after job.end). fixed_length: job's records
// are record_length bytes each, not led by RDWs.
template <bool fixed_length>
inline const unsigned char* next_record_of(const record_lines& job, const unsigned char* at,
                                           const unsigned char*& data, std::uint32_t& count)
{
    if (at > job.last)
        return nullptr;
    if constexpr (fixed_length) {
        data = at;
        count = job.record_length;
        return at + job.record_length;
    }
    const std::uint32_t rdw = static_cast<std::uint32_t>(at[0]) << 24 |
                              static_cast<std::uint32_t>(at[1]) << 16 |
                              static_cast<std::uint32_t>(at[2]) << 8 | at[3];
    const std::uint32_t length = rdw >> 16;
    if ((rdw & 0xFFFF) != 0 || length < job.rdw_counted)
        return nullptr;
    count = length - job.rdw_counted;
    if (static_cast<std::size_t>(job.end - at) - 4 < count)
        return nullptr;
    data = at + 4;
    return data + count;
}

// Whole lines to records in one pass: the record framer's loop for the
// lines that end in its input. Each line, its LF taken off and a CR before
// that too, becomes a record: translated through `table` and padded with
// EBCDIC blanks (0x40) to record_length bytes or, when record_length is 0,
// led by an RDW (its length counting the RDW itself when rdw_counted is 4).
// Stops before a line whose LF is not before `end`, one longer than
// `longest`, or one that would begin after `limit` in the output.
struct line_records {
    const unsigned char* in;  // the first line; on return, where the records stopped
    const unsigned char* end; // the input's end
    unsigned char* out;       // the first record; on return, the end of the records
    unsigned char* limit;     // no record begins after this
    const unsigned char* table;
    std::uint32_t record_length;
    std::uint32_t rdw_counted;
    std::uint32_t longest; // the most data a record holds (record_length, if not 0)
    std::uint64_t lines;   // on return: the records written
};

struct byte_kernel {
    const char* name;
    bool (*supported)();
    // Replaces each byte b of bytes[0, count) by table[b].
    void (*translate)(unsigned char* bytes, std::size_t count, const unsigned char* table);
    // For each piece, writes table[from[i]] to to[i] for i in [0, count).
    // Reads and writes no byte outside the pieces. Many short pieces (record
    // data) share one loading of the table.
    void (*translate_pieces)(const translation_piece* pieces, std::size_t count,
                             const unsigned char* table);
    // Writes the offset of each byte equal to value in bytes[0, count), in
    // order, to offsets and returns their number; count is at most 65536,
    // offsets has room for count entries.
    std::size_t (*find_all)(const unsigned char* bytes, std::size_t count, unsigned char value,
                            std::uint16_t* offsets);
    // Number of bytes above 0x7F in bytes[0, count).
    std::uint32_t (*count_high)(const unsigned char* bytes, std::size_t count);
    // Number of bytes equal to value in bytes[0, count).
    std::size_t (*count_equal)(const unsigned char* bytes, std::size_t count, unsigned char value);
    // The lines of job's records (see record_lines), or nullptr where the
    // framer's own loop over translate_pieces does as well. Reads no byte
    // outside the records; writes a line's bytes and may store past them,
    // up to the record's whole data count plus 2 from the line's start.
    void (*records_to_lines)(record_lines& job);
    // The records of job's lines (see line_records), or nullptr where the
    // framer's own loop does as well. Reads no byte past job.end; writes
    // only the records' bytes.
    void (*lines_to_records)(line_records& job);
};

extern const byte_kernel scalar_kernel;
#if defined(__x86_64__) || defined(__i386__)
extern const byte_kernel avx2_kernel;
extern const byte_kernel avx512vbmi_kernel;
#endif
#if defined(__aarch64__)
extern const byte_kernel neon_kernel;
#endif
