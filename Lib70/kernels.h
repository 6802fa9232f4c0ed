// The byte loops behind translate_buffer, translate_copy, find_all_bytes and
// count_high_bytes, one set per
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
};

extern const byte_kernel scalar_kernel;
#if defined(__x86_64__) || defined(__i386__)
extern const byte_kernel avx2_kernel;
extern const byte_kernel avx512vbmi_kernel;
#endif
#if defined(__aarch64__)
extern const byte_kernel neon_kernel;
#endif

// ---- Records to lines, in one pass --------------------------------------

// A record's data, where it lies in the input.
struct record_span {
    const unsigned char* data;
    std::uint32_t length;
};

// How records become lines: the data without its trailing blanks, through
// the table, then the line end.
struct line_format {
    const unsigned char* table; // nullptr: the data as it is (translated before)
    unsigned char line_end[2];
    std::uint32_t line_end_length; // 1 or 2
    short blank;                   // the byte dropped at the end of the data, or -1
    // A record is flagged when the data kept holds lf_source, or ends in
    // cr_source (-1: neither is looked for).
    short lf_source;
    short cr_source;
};

// The records a call flagged: how many, and the index of the first.
struct flagged_records {
    std::size_t count;
    std::size_t first;
};

// Writes the line of each of records[0, count) after the one before, from
// out, and returns the end of the last; sets flagged. Reads no byte outside
// the records' data. Writes nothing outside the lines but, after a line,
// what its dropped blanks become: no byte past the line's start plus its
// record's length and the line end. Many short records share one loading of
// the table. Through a table, the lines overlap no record. Without one, they
// may overlap the records forward: each line begins at or before its
// record's data and ends, line end included, at or before the data of the
// record after it.
using records_to_lines_function = unsigned char* (*)(unsigned char* out, const record_span* records,
                                                     std::size_t count, const line_format& format,
                                                     flagged_records& flagged);

// The records-to-lines loop of each instruction set, beside its byte kernel;
// a byte kernel without one runs the scalar loop.
struct line_kernel {
    const byte_kernel* kernel;
    records_to_lines_function records_to_lines;
};

extern const line_kernel scalar_line_kernel;
#if defined(__x86_64__) || defined(__i386__)
extern const line_kernel avx2_line_kernel;
extern const line_kernel avx512vbmi_line_kernel;
#endif
