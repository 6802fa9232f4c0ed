// Records: fixed-length records and records led by a record descriptor word
// (RDW), converted to lines and back, beside the plain block loop.
//
// The framer takes the input in chunks of any size and carries what it needs
// across their edges (the partial record or line, the RDW read so far, the
// line number, the offset in the input). It builds its output, which is not
// as long as its input, in a buffer of its own: each record's data is read
// once and written once, by the record encoder, straight into that buffer,
// and the line ends, the padding and the RDWs are written there as they are.
#pragma once

#include "Generic7.h"
#include "run_state.h"

#include <cstdint>

enum record_format : int {
    NO_RECORDS = 0,
    // --record-length=N: records of N bytes, without line ends.
    FIXED_RECORDS,
    // --variable-records or =rdw: each record led by a 4-byte RDW whose
    // big-endian length counts the RDW itself, as z/OS writes it.
    RDW_RECORDS,
    // --variable-records=data: the RDW's length counts only the data.
    DATA_LENGTH_RDW_RECORDS,
};

struct record_settings {
    record_format format = NO_RECORDS;
    std::uint32_t record_length = 0; // FIXED_RECORDS only
    bool keep_blanks = false;        // --keep-blanks: lines keep trailing blanks
    // --utf8: each byte framed is a character, and the reports say so.
    bool counts_characters = false;
};

constexpr std::uint32_t longest_fixed_record = 32760;

// What stopped the framer.
enum record_failure : int {
    RECORDS_OK = 0,
    LINE_TOO_LONG,        // failure_position is the line number, from 1
    RDW_LENGTH_TOO_SMALL, // failure_position is the RDW's offset in the input
    RDW_RESERVED_NOT_ZERO,
    RDW_PAST_END,
};

// Report numbers, in the layout of the library's file reports.
constexpr int line_too_long_report = 1120;
constexpr int bad_rdw_report = 1130;

// How record data becomes output bytes is the one step of the framer that
// changes with the output's form: the record encoder, a struct of static
// functions over which the framer's loops are instantiated, picked once per
// call of frame_records (so that its step is inlined into the loops):
//   growth    the most output bytes per data byte, part of each record's reserve;
//   emit      writes what data[0, count) becomes at out and returns the
//             number of bytes written; it may leave the writing to complete;
//   complete  does what emit left, while data is still valid: before
//             frame_records and end_records return, and before an assembled
//             record's buffer is gathered again.
// An encoder that cannot convert a byte stops the framer with fail_records.
// The plain conversion's encoder gathers the data as pieces for the copying
// kernel; a UTF-8 encoder (1 to 3 bytes per byte, a line's length counted in
// characters) or a field decoder plugs in beside it.

// Pieces the translation gathers before its kernel runs them.
constexpr std::uint32_t record_piece_batch = 256;

struct record_framer {
    record_settings settings;
    translation_mode mode;
    unsigned char line_end[2];
    std::uint32_t line_end_length;
    // The longest record data: the fixed length, or what an RDW can count.
    std::uint32_t longest_data;

    // Output: staging[0, staged) is waiting to be written. A record is
    // staged whole, so before each one at least `reserve` bytes must be
    // free. Only staging[0, confirmed) may be written: the first line from
    // RDW records waits until the second RDW has been read sound, or the
    // input ends right after it, since RDWs whose length counts the other
    // way show only there. Once the form is confirmed, every record read is
    // written, also before a later fault.
    unsigned char* staging;
    std::uint32_t staging_size;
    std::uint32_t staged;
    std::uint32_t confirmed;
    bool form_confirmed;
    std::uint32_t reserve;

    // A record or line that spans chunk edges is gathered in `assembly`.
    unsigned char* assembly;
    std::uint32_t held;

    // Variable records: the RDW read so far, and the data length of the
    // record being read once the RDW is whole.
    unsigned char header[4];
    std::uint32_t header_held;
    bool in_record;
    std::uint32_t data_length;

    std::uint64_t input_offset;  // bytes taken so far
    std::uint64_t record_offset; // where the current RDW began
    std::uint64_t line_number;   // of the current line, from 1

    // The translation's table and kernel, and the pieces waiting for it.
    piece_translation translation;
    translation_piece pieces[record_piece_batch];
    std::uint32_t piece_count;

    // Records to lines: records whose data reads as a line end (holds the
    // byte that becomes LF, or ends in the byte that becomes CR where lines
    // end with LF alone). Such a record does not come back whole from its
    // line: it splits in two, or loses its CR. The count, and the first one
    // by its number from 1.
    std::uint64_t line_end_records;
    std::uint64_t first_line_end_record;
    std::uint64_t records_taken; // records to lines: the records staged so far
    short lf_source;             // the byte that becomes LF, or -1
    // In the input given to frame_records: its end, and the first byte at
    // or after the records read from it so far that is lf_source, or the
    // end of the search that found none before it (lf_search_end), so that
    // the input is not searched record by record; until the first record
    // that needs it, the input's start.
    const unsigned char* input_end;
    const unsigned char* next_lf;
    const unsigned char* lf_search_end;
    short cr_source; // the byte that becomes CR, or -1 when a CR ends data safely

    record_failure failure;
    std::uint64_t failure_position;
    std::uint32_t failure_value; // the RDW's length, for RDW_LENGTH_TOO_SMALL

    // Writes staged output that may be written; nullptr: write_output. With
    // --utf8 the lines are encoded on the way. It writes all or ends the run.
    void (*write_staged)(run_state& run, const unsigned char* data, std::uint32_t count);
};

// Stops the framer with this failure at this position.
void fail_records(record_framer& framer, record_failure failure, std::uint64_t position);

// The report of a fault in the records, on standard error: a line too long
// (position: its number), or a bad RDW (position: its offset in the input;
// value: its length when under 4); a line's length in characters when
// counts_characters, else in bytes.
void report_record_failure(record_failure failure, std::uint64_t position, std::uint32_t value,
                           std::uint32_t longest_data, bool counts_characters,
                           const char* input_name);

// Buffer sizes a framer needs for these settings.
std::uint32_t record_staging_size(const record_settings& settings);
std::uint32_t record_assembly_size(const record_settings& settings);
// The least staging a framer can work with.
std::uint32_t least_record_staging(const record_settings& settings, translation_mode mode);

// Starts a framer on the given buffers, translating with the tables and the
// kernel that translate_buffer uses now. crlf: lines end with CR LF instead
// of LF.
void begin_records(record_framer& framer, const record_settings& settings, translation_mode mode,
                   bool crlf, unsigned char* staging, std::uint32_t staging_size,
                   unsigned char* assembly);

// Frames input[0, count) and returns how many bytes it took: fewer when the
// staged output must be written first, or when framer.failure is set.
std::uint32_t frame_records(record_framer& framer, const unsigned char* input, std::uint32_t count);

// The end of the input: a short last record, a last line without a line
// end, or an RDW cut off. Needs an empty staging buffer.
void end_records(record_framer& framer);

// The length of the staged output that may be written; the caller writes
// staging[0, length) and then calls records_written.
std::uint32_t finish_staged_output(record_framer& framer);
void records_written(record_framer& framer);

// Whether block[0, length), the start of an input, reads as a chain of RDWs
// in the form the settings name: each RDW sound, each record ending where
// the next RDW begins, the last one ending at the block's end, or beyond it
// when whole_input is false (the input goes on).
bool reads_as_rdw_chain(const record_settings& settings, const unsigned char* block,
                        std::uint32_t length, bool whole_input);

// With a record option and an input decided ASCII, whose lines would become
// records: the warning to give when the block looks like EBCDIC records
// instead (a chain of RDWs, or NUL bytes, which text lines do not hold), or
// nullptr.
const char* ascii_records_warning(const record_settings& settings, const unsigned char* block,
                                  std::uint32_t length, bool whole_input);

// Records to lines, once the input is done: when some records' data reads
// as a line end, a warning on standard error that names the first one and
// the count, on a line of its own after the type message; then follow_up,
// when not nullptr (advice of the caller's own, one clause ending the
// sentence). Nothing when every record comes back whole.
void warn_of_line_end_records(const record_framer& framer, const char* input_name,
                              const char* follow_up);

// The record loop: frames the count bytes in run.work_buffer, then block
// after block of the run's input until it ends, writing the staged output
// whenever the framer needs room, and at the end the last record. Returns
// with framer.failure set at a fault in the records, or with
// run.input_read_failed set after a failed read, the records before either
// written. A failed write ends the run with status 4.
void frame_input(run_state& run, record_framer& framer, std::uint32_t count);

// The record loop in steps, for a loop that prepares its input on the way
// (--utf8 decodes lines before they are framed): frame_chunk frames
// input[0, count), writing the staged output whenever the framer needs room,
// and returns false once the records are at fault; write_framed writes what
// is staged and may be written; finish_input frames the end of the input
// and writes the rest, as frame_input ends.
bool frame_chunk(run_state& run, record_framer& framer, const unsigned char* input,
                 std::uint32_t count);
void write_framed(run_state& run, record_framer& framer);
void finish_input(run_state& run, record_framer& framer);

// Starts the run's framer on the run's record buffers, for the tables that
// translate_buffer uses now; lines end as on this system (CR LF on Windows).
void begin_run_records(run_state& run, record_framer& framer, const record_settings& settings,
                       translation_mode mode);

// The report of the framer's fault, then status 4.
[[noreturn]] void end_with_record_failure(const record_framer& framer, const char* input_name);

// The run's side: the record buffers in the run's state, obtained before the
// output is opened (status 6 when memory is short), then the conversion of
// the whole input through the record loop, from the count bytes that are in
// run.work_buffer already. A fault in the records ends the run with its
// report and status 4; a failed read is left to the run, as for the plain
// conversion.
void allocate_record_buffers(run_state& run, const record_settings& settings);
void convert_records(run_state& run, const record_settings& settings, translation_mode mode,
                     std::uint32_t count, const char* input_name);
