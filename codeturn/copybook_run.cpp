// The --copybook loops: records framed as the layout and the options say,
// each written as a row; CSV rows read one by one, each written as a record.
#include "copybook_run.h"

#include "progress.h"
#include "rows.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

#ifdef _WIN32
// Passed to begin_rows: rows written on Windows end with CR LF, and elsewhere with LF.
constexpr bool rows_end_with_crlf = true;
#else
constexpr bool rows_end_with_crlf = false;
#endif

// Output waiting in state.out is written once it reaches 256 KiB; prepare_copybook gives the
// buffer 64 KiB more than this.
constexpr std::size_t output_target = 256 * 1024;
// read_whole_file stops and fails once a copybook passes 16 MiB.
constexpr std::uint32_t longest_copybook = 16 * 1024 * 1024;
// An RDW is 4 bytes long and its length is the first two of them, high byte first, so the length
// is at most 65535.
constexpr std::uint32_t rdw_size = 4;
constexpr std::uint32_t longest_rdw_length = 0xFFFF;
// The largest layout: its record, and its fields with each occurrence counted.
constexpr std::uint32_t longest_layout = 16 * 1024 * 1024;
// prepare_copybook refuses a layout whose row_plan_size passes this.
constexpr std::uint64_t largest_plan = 1000000;
// A CSV row longer than this is refused rather than held in memory.
constexpr std::size_t longest_csv_row = 64 * 1024 * 1024;
// Plain rows are built this many bytes of records at a time (at least one).
constexpr std::size_t plain_batch_bytes = 32 * 1024;

// What prepare_copybook made; one run per process.
struct copybook_state {
    // Set by convert_copybook; write_out writes through it.
    run_state* run = nullptr;
    copybook_layout layout;
    row_plan plan;
    segment_rule segment;
    bool has_segment = false;
    std::unique_ptr<text_page> page;
    std::unique_ptr<char[]> out; // rows or records waiting to be written
    std::size_t out_used = 0, out_size = 0;
    std::unique_ptr<unsigned char[]> assembly; // a record that spans blocks
    // Set by prepare_copybook to at least the layout's length, --record-length and the longest RDW
    // record (65539 bytes).
    std::uint32_t assembly_size = 0;
};

// One state for the whole file: prepare_copybook fills it before convert_copybook uses it.
copybook_state state;

// Hands the waiting output to write_output and empties the buffer; nothing is written when no
// output is waiting.
void write_out()
{
    if (state.out_used == 0)
        return;
    write_output(*state.run, reinterpret_cast<const unsigned char*>(state.out.get()),
                 static_cast<DWORD>(state.out_used));
    state.out_used = 0;
}

// Room for room bytes at the end of the output waiting, written out first
// when they do not fit.
char* out_room(std::size_t room)
{
    // What is waiting is written out first, so a new, larger buffer loses nothing. With a
    // 327680-byte buffer, a request for 400000 bytes makes a buffer of 262144 + 400000 = 662144.
    if (state.out_used + room > state.out_size) {
        write_out();
        if (room > state.out_size) {
            state.out_size = output_target + room;
            state.out = std::make_unique<char[]>(state.out_size);
        }
    }
    return state.out.get() + state.out_used;
}

void out_append(const void* bytes, std::size_t count)
{
    std::memcpy(out_room(count), bytes, count);
    state.out_used += count;
}

// Output taken up to end, which out_room gave room for.
void out_taken(const char* end)
{
    // Callers write into what out_room returned and pass the end of what they wrote; the output
    // goes out once it reaches output_target.
    state.out_used = static_cast<std::size_t>(end - state.out.get());
    if (state.out_used >= output_target)
        write_out();
}

// A fault in the data after the type message: on a line of its own, after
// what was written before it.
[[noreturn]] void end_with_data_fault(const char* message)
{
    // The waiting output is written, the progress line cleared and stdout flushed before the
    // message, so the message follows everything written before the fault. The run ends with
    // status 4.
    write_out();
    progress_clear();
    std::fflush(stdout);
    std::fprintf(stderr, "\ncodeturn: %s\n", message);
    terminate_run(4);
}

bool read_whole_file(const char* path, std::string& text)
{
    // Reads 64 KiB at a time until a read returns nothing. Returns false when the file cannot be
    // opened, a read fails or the text passes 16 MiB, which also stops the reading early.
    HANDLE file = open_input_file(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char block[65536];
    block_transfer got{};
    for (;;) {
        got = read_block(file, block, sizeof block);
        if (got.count == 0)
            break;
        text.append(block, got.count);
        if (text.size() > longest_copybook)
            break;
    }
    bool ok = !got.failed && text.size() <= longest_copybook;
    CloseHandle(file);
    return ok;
}

// ---- Records to rows ----

struct record_reader {
    const run_options* options;
    row_writer writer;
    const char* input_name;
    std::uint64_t input_offset = 0; // of the first byte not yet taken
    // Rows written so far; write_row counts a record before writing it, so the first is record 1.
    std::uint64_t record_number = 0;
    std::uint32_t fixed_length = 0; // --record-length, or 0
};

// A null end from the row writer ends the run, naming the first undecodable value in the tally;
// otherwise the row is taken into the output.
void write_row(record_reader& reader, const unsigned char* data, std::uint32_t length,
               std::uint64_t data_offset)
{
    ++reader.record_number;
    char* end = write_row(reader.writer, data, length, reader.record_number, data_offset,
                          reader.options->copybook.strict, out_room(row_room(reader.writer)));
    if (end == nullptr) {
        const bad_value_tally& bad = reader.writer.bad;
        char message[400];
        std::snprintf(message, sizeof message,
                      "record %" PRIu64 ": the value of field %s at byte offset %" PRIu64
                      " cannot be decoded",
                      bad.first_record, state.layout.items[bad.first_item].name.c_str(),
                      bad.first_offset);
        end_with_data_fault(message);
    }
    out_taken(end);
}

void shape_or_end(record_reader& reader, const unsigned char* data, std::uint32_t available,
                  std::uint64_t data_offset, bool whole, record_shape_status& status)
{
    // Only a count outside its OCCURS range ends the run here. The record is not counted yet, so
    // its number is record_number + 1, and the offset given is that of the count within the input.
    status = shape_record(reader.writer, data, available, whole);
    if (status != SHAPE_BAD_COUNT)
        return;
    const layout_item& counter = state.layout.items[reader.writer.bad_item];
    char message[400];
    std::snprintf(message, sizeof message,
                  "record %" PRIu64 ": the count in %s at byte offset %" PRIu64
                  " is outside its OCCURS range",
                  reader.record_number + 1, counter.name.c_str(),
                  data_offset + reader.writer.bad_offset);
    end_with_data_fault(message);
}

// A bad RDW, reported as the records without --copybook report it.
[[noreturn]] void end_with_rdw_fault(const record_reader& reader, record_failure fault,
                                     std::uint32_t length)
{
    write_out();
    progress_clear();
    report_record_failure(fault, reader.input_offset, length, 0, false, reader.input_name);
    terminate_run(4);
}

// One record from data[0, available): the bytes it took, or 0 when it needs
// more. at_end: no more input follows.
std::uint32_t take_record(record_reader& reader, const unsigned char* data, std::uint32_t available,
                          bool at_end)
{
    // RDW_RECORDS counts the 4 header bytes in the length, while DATA_LENGTH_RDW_RECORDS counts
    // only the data. A header of 00 32 00 00 gives 46 data bytes and takes 50 bytes in the first
    // format, and gives 50 data bytes and takes 54 in the second.
    const record_settings& settings = reader.options->records;
    record_shape_status status;
    if (settings.format == RDW_RECORDS || settings.format == DATA_LENGTH_RDW_RECORDS) {
        // When too few bytes remain for a header, the function waits for more; at the end of the
        // input it reports the header as past the end.
        if (available < rdw_size) {
            if (at_end)
                end_with_rdw_fault(reader, RDW_PAST_END, 0);
            return 0;
        }
        std::uint32_t length = std::uint32_t{data[0]} << 8 | data[1];
        record_failure fault = RECORDS_OK;
        if (data[2] != 0 || data[3] != 0)
            fault = RDW_RESERVED_NOT_ZERO;
        else if (settings.format == RDW_RECORDS && length < rdw_size)
            fault = RDW_LENGTH_TOO_SMALL;
        std::uint32_t data_length = settings.format == RDW_RECORDS ? length - rdw_size : length;
        // The fault test comes first: with a length below 4, length - 4 wraps around, so the check
        // for enough bytes is skipped for such a header.
        if (fault == RECORDS_OK && available < rdw_size + data_length) {
            // An incomplete record waits for more input; only at the end of the input is it a
            // fault.
            if (!at_end)
                return 0;
            fault = RDW_PAST_END;
        }
        if (fault != RECORDS_OK)
            end_with_rdw_fault(reader, fault, length);
        const std::uint64_t data_offset = reader.input_offset + rdw_size;
        shape_or_end(reader, data + rdw_size, data_length, data_offset, true, status);
        write_row(reader, data + rdw_size, data_length, data_offset);
        return rdw_size + data_length;
    }
    // A fixed length needs the whole record except at the end of the input, where the last record
    // is written with the bytes that remain.
    std::uint32_t length = reader.fixed_length;
    if (length != 0) {
        if (available < length && !at_end)
            return 0;
        length = std::min(length, available);
        shape_or_end(reader, data, length, reader.input_offset, true, status);
    } else {
        // Without a fixed length, shape_record works out the record's length from its data and
        // treats the bytes as whole only at the end. SHAPE_NEED_MORE asks for more bytes, and the
        // length it finds is in writer.length.
        shape_or_end(reader, data, available, reader.input_offset, at_end, status);
        if (status == SHAPE_NEED_MORE)
            return 0;
        length = reader.writer.length;
        if (available < length) {
            if (!at_end)
                return 0;
            length = available;
        }
    }
    write_row(reader, data, length, reader.input_offset);
    return length;
}

// Each block of the work buffer is taken record by record. A record cut by the block's end is
// copied to state.assembly and completed from the next block. CSV output starts with the header
// row.
void records_to_rows(run_state& run, const run_options& options, std::uint32_t count,
                     const char* input_name)
{
    record_reader reader;
    reader.options = &options;
    reader.input_name = input_name;
    if (options.records.format == FIXED_RECORDS)
        reader.fixed_length = options.records.record_length;
    begin_rows(reader.writer, state.plan, *state.page, options.copybook.format,
               options.records.keep_blanks, rows_end_with_crlf,
               state.has_segment ? &state.segment : nullptr);
    if (options.copybook.format == ROWS_CSV) {
        std::string header;
        append_header(reader.writer, header);
        out_append(header.data(), header.size());
    }
    // Records of one length, all of whose fields are there, go one after
    // another without being shaped.
    const std::uint32_t layout_length = state.layout.length;
    // With no framing, plain records have the layout's length. The later test wins: fixed records
    // at least as long as the layout go the plain way at --record-length. RDW records, or fixed
    // records shorter than the layout, leave plain_length at 0.
    std::uint32_t plain_length = 0;
    if (!reader.writer.plain.empty() && options.records.format == NO_RECORDS)
        plain_length = layout_length;
    if (!reader.writer.plain.empty() && reader.fixed_length >= layout_length)
        plain_length = reader.fixed_length;
    unsigned char* assembly = state.assembly.get();
    std::uint32_t held = 0;
    while (count != 0) {
        const unsigned char* data = run.work_buffer;
        std::uint32_t left = count;
        while (left != 0) {
            // The plain way starts only at a record boundary, with nothing held. From 262144 bytes
            // of 80-byte records it can take up to 3276 records; write_plain_rows may take fewer,
            // and the loop goes on while a whole record is left. The last 64 bytes go the general
            // way below and are held.
            if (held == 0 && plain_length != 0) {
                const std::size_t room = row_room(reader.writer);
                while (left >= plain_length) {
                    char* out = out_room(room);
                    char* end = out;
                    std::size_t rows =
                        write_plain_rows(reader.writer, data, plain_length, left / plain_length,
                                         out, state.out.get() + state.out_size, end);
                    if (rows == 0) {
                        // A value the plain way does not take: the general
                        // way counts it and says where.
                        write_row(reader, data, plain_length, reader.input_offset);
                        rows = 1;
                    } else {
                        reader.record_number += rows;
                        out_taken(end);
                    }
                    const std::uint32_t taken = static_cast<std::uint32_t>(rows) * plain_length;
                    reader.input_offset += taken;
                    data += taken;
                    left -= taken;
                }
                if (left == 0)
                    break;
            }
            if (held != 0) {
                // Complete the record begun in an earlier block.
                std::uint32_t copied = std::min(left, state.assembly_size - held);
                std::memcpy(assembly + held, data, copied);
                std::uint32_t used = take_record(reader, assembly, held + copied, false);
                if (used == 0) {
                    held += copied;
                    data += copied;
                    left -= copied;
                    continue;
                }
                reader.input_offset += used;
                // Of the bytes used, held came from earlier blocks, so only used - held are passed
                // over here: with 64 bytes held and an 80-byte record, 16 bytes of this block are
                // taken.
                data += used - held;
                left -= used - held;
                held = 0;
                continue;
            }
            std::uint32_t used = take_record(reader, data, left, false);
            if (used == 0) {
                // The rest of the block starts a record that it cannot finish; the bytes are kept
                // in assembly and the next block completes the record.
                std::memcpy(assembly, data, left);
                held = left;
                break;
            }
            reader.input_offset += used;
            data += used;
            left -= used;
        }
        progress_update(count);
        // read_input refills the work buffer, and a count of 0 ends the loop.
        count = read_input(run, run.work_buffer, run.block_size);
    }
    // After a failed read the held bytes are not taken; only the rows already made are written.
    if (run.input_read_failed) {
        write_out();
        return;
    }
    // At the end every held byte must be taken: each pass takes one record with at_end set and
    // moves what follows it to the front of assembly.
    while (held != 0) {
        std::uint32_t used = take_record(reader, assembly, held, true);
        reader.input_offset += used;
        std::memmove(assembly, assembly + used, held - used);
        held -= used;
    }
    write_out();
    const bad_value_tally& bad = reader.writer.bad;
    // Undecodable values that did not end the run are summed up on stderr after the output: how
    // many there were and where the first one was.
    if (bad.count != 0) {
        progress_clear();
        std::fflush(stdout);
        std::fprintf(stderr,
                     "\ncodeturn: %" PRIu64 " value%s could not be decoded and %s left empty; the "
                     "first: record %" PRIu64 ", field %s at byte offset %" PRIu64 "\n",
                     bad.count, bad.count == 1 ? "" : "s", bad.count == 1 ? "was" : "were",
                     bad.first_record, state.layout.items[bad.first_item].name.c_str(),
                     bad.first_offset);
    }
}

// ---- CSV rows to records ----

struct row_reader {
    const run_options* options;
    csv_reader csv;
    record_builder builder;
    // Set by take_row once the first row has matched the copybook's header.
    bool header_read = false;
};

// Ends the run, naming the line of the CSV input where the current row began.
[[noreturn]] void end_at_line(const row_reader& reader, const std::string& problem)
{
    char message[600];
    std::snprintf(message, sizeof message, "line %" PRIu64 " of the CSV input: %s",
                  reader.csv.row_line, problem.c_str());
    end_with_data_fault(message);
}

// The RDW formats get a 4-byte header, high byte first, whose length counts the header only for
// RDW_RECORDS: a 46-byte record gives 00 32 00 00 there. A fixed record is padded with the code
// page's blank up to --record-length.
void write_record(row_reader& reader)
{
    const record_settings& settings = reader.options->records;
    const std::uint32_t length = reader.builder.length;
    if (settings.format == RDW_RECORDS || settings.format == DATA_LENGTH_RDW_RECORDS) {
        std::uint32_t counted = length + (settings.format == RDW_RECORDS ? rdw_size : 0);
        if (counted > longest_rdw_length)
            end_at_line(reader, "the record is too long for an RDW");
        const char rdw[4] = {static_cast<char>(counted >> 8), static_cast<char>(counted & 0xFF), 0,
                             0};
        out_append(rdw, 4);
    }
    out_append(reader.builder.record.data(), length);
    if (settings.format == FIXED_RECORDS) {
        if (length > settings.record_length)
            end_at_line(reader, "the record is longer than --record-length");
        const std::size_t padding = settings.record_length - length;
        std::memset(out_room(padding), state.page->blank, padding);
        state.out_used += padding;
    }
    // As in out_taken, the output goes out once it reaches output_target.
    if (state.out_used >= output_target)
        write_out();
}

// The plain rows at the start of text[0, readable) as their records, a
// batch at a time: the length of the rows taken, 0 when the first is for the
// general way.
std::size_t write_plain_records(row_reader& reader, const char* text, std::size_t readable)
{
    // framed is the number of bytes one record takes in the output: the fixed length, the header
    // and the layout's record, or the record alone.
    const record_settings& settings = reader.options->records;
    const std::uint32_t record_length = state.layout.length;
    const bool rdw = settings.format == RDW_RECORDS || settings.format == DATA_LENGTH_RDW_RECORDS;
    const std::size_t framed = settings.format == FIXED_RECORDS ? settings.record_length
                               : rdw                            ? rdw_size + record_length
                                                                : record_length;
    // A batch holds at least one record: with framed at 84 it holds 32768 / 84 = 390 records, and
    // out_room is asked for their bytes plus 8.
    std::size_t count = std::max<std::size_t>(1, plain_batch_bytes / framed);
    char* at = out_room(count * framed + 8);
    unsigned char* records = reinterpret_cast<unsigned char*>(at) + (rdw ? rdw_size : 0);
    // build_plain_records writes the records framed bytes apart, after each slot's header room,
    // and leaves in count how many rows it took. The headers and the padding are added after it.
    const std::size_t length =
        build_plain_records(reader.builder, text, readable, records, framed, count);
    for (std::size_t k = 0; k < count && rdw; ++k) {
        const std::uint32_t counted =
            record_length + (settings.format == RDW_RECORDS ? rdw_size : 0);
        const char header[4] = {static_cast<char>(counted >> 8), static_cast<char>(counted & 0xFF),
                                0, 0};
        std::memcpy(at + k * framed, header, 4);
    }
    for (std::size_t k = 0; k < count && framed > record_length && !rdw; ++k)
        std::memset(records + k * framed + record_length, state.page->blank,
                    framed - record_length);
    // When no record was built, the first row goes the general way through csv_take.
    if (count == 0)
        return 0;
    // Each plain row is one line, and row_line is the line of the last row taken.
    reader.csv.line += count;
    reader.csv.row_line = reader.csv.line - 1;
    out_taken(at + count * framed);
    return length;
}

void take_row(row_reader& reader)
{
    csv_reader& csv = reader.csv;
    // A quote fault ends the run at the row's line.
    if (csv.bad_quote)
        end_at_line(reader, "a quote inside a cell that is not quoted, or text after a "
                            "closing quote");
    // The first row must be the header that the copybook's fields give, and it writes no record.
    if (!reader.header_read) {
        if (!header_matches(reader.builder, csv))
            end_at_line(reader, "the header row is not that of the copybook's fields");
        reader.header_read = true;
    } else if (!(csv.ends.size() == 1 && csv.bytes.empty())) { // a blank line is skipped
        if (!build_record(reader.builder, csv))
            end_at_line(reader, reader.builder.problem);
        write_record(reader);
    }
    // Readies the CSV reader for the next row.
    csv_clear_row(csv);
}

void rows_to_records(run_state& run, const run_options& options, std::uint32_t count)
{
    row_reader reader;
    reader.options = &options;
    begin_records_from_rows(reader.builder, state.plan, *state.page,
                            state.has_segment ? &state.segment : nullptr);
    // Plain rows whose records fit the framing go the fast way.
    const record_settings& settings = options.records;
    const std::uint32_t record_length = state.layout.length;
    // The plain way is dropped when a record would exceed --record-length, or when an RDW's 16-bit
    // length could not hold the record.
    bool plain = builds_plain_records(reader.builder);
    if (settings.format == FIXED_RECORDS && record_length > settings.record_length)
        plain = false;
    if (settings.format == RDW_RECORDS || settings.format == DATA_LENGTH_RDW_RECORDS)
        plain &=
            record_length + (settings.format == RDW_RECORDS ? rdw_size : 0) <= longest_rdw_length;
    csv_reader& csv = reader.csv;
    while (count != 0) {
        const char* data = reinterpret_cast<const char*>(run.work_buffer);
        std::size_t left = count;
        while (left != 0) {
            // The plain way is tried only between rows: after the header, with nothing of a row
            // gathered and no quote, cell or carriage return pending.
            if (plain && reader.header_read && csv.bytes.empty() && csv.ends.empty() &&
                !csv.cell_started && !csv.in_quotes && !csv.after_quote && !csv.pending_cr) {
                const std::size_t used = write_plain_records(reader, data, left);
                if (used != 0) {
                    data += used;
                    left -= used;
                    continue;
                }
            }
            bool row_done = false;
            // The general way: csv_take reads up to the end of a row, and a row still open past 64
            // MiB ends the run.
            std::size_t used = csv_take(reader.csv, data, left, row_done);
            data += used;
            left -= used;
            if (row_done)
                take_row(reader);
            else if (reader.csv.bytes.size() > longest_csv_row)
                end_at_line(reader, "the row is longer than 64 MiB");
        }
        progress_update(count);
        count = read_input(run, run.work_buffer, run.block_size);
    }
    // A row that csv_finish completes at the end of the input is taken here. A run that never read
    // a header, as with empty input, ends with a fault.
    if (!run.input_read_failed && csv_finish(reader.csv))
        take_row(reader);
    if (!run.input_read_failed && !reader.header_read)
        end_at_line(reader, "the header row is missing");
    write_out();
}

} // namespace

// Returns 0 when ready, 2 when the copybook cannot be read, and 5 when the copybook or --segment
// is refused; convert_copybook then works from the state this fills.
int prepare_copybook(const run_options& options)
{
    const char* path = options.copybook.path;
    std::string source;
    if (!read_whole_file(path, source)) {
        std::fprintf(stderr, "codeturn: cannot read the copybook %s\n", path);
        return 2;
    }
    copybook_error error;
    if (!read_copybook(source, state.layout, error)) {
        if (error.column > 0)
            std::fprintf(stderr, "codeturn: %s:%d:%d: %s\n", path, error.line, error.column,
                         error.message.c_str());
        else
            std::fprintf(stderr, "codeturn: %s:%d: %s\n", path, error.line, error.message.c_str());
        return 5;
    }
    // The size limits are checked before make_row_plan builds the plan.
    if (state.layout.length > longest_layout || row_plan_size(state.layout) > largest_plan) {
        std::fprintf(stderr,
                     "codeturn: %s: the record is longer than 16 MiB or its tables hold more "
                     "than a million fields\n",
                     path);
        return 5;
    }
    make_row_plan(state.layout, state.plan);
    if (state.plan.columns.empty()) {
        std::fprintf(stderr, "codeturn: %s: the copybook has no named field to write\n", path);
        return 5;
    }
    if (options.copybook.segment != nullptr) {
        std::string problem;
        if (!parse_segment_rule(options.copybook.segment, state.plan, state.segment, problem)) {
            std::fprintf(stderr, "codeturn: invalid --segment=%s: %s\n", options.copybook.segment,
                         problem.c_str());
            return 5;
        }
        state.has_segment = true;
    }
    state.page = std::make_unique<text_page>();
    // When the options name a code page, its characters make the text page; otherwise the default
    // translation tables do.
    if (options.code_page != nullptr)
        text_page_from_characters(options.code_page->characters, *state.page);
    else
        text_page_from_latin1(ebcdic_to_ascii_table, ascii_to_ebcdic_table, *state.page);
    // Large enough for the longest record any framing here can ask for: 65535 + 4 = 65539 bytes
    // for an RDW record, or the layout's length or the fixed length when either is longer.
    state.assembly_size = std::max(
        {state.layout.length, options.records.record_length, longest_rdw_length + rdw_size});
    state.assembly = std::make_unique<unsigned char[]>(state.assembly_size);
    state.out_size = output_target + 64 * 1024;
    state.out = std::make_unique<char[]>(state.out_size);
    return 0;
}

input_type detect_copybook_input(const unsigned char* block, std::uint32_t length)
{
    // CSV input starts with exactly the header row followed by LF or CR LF. Anything else,
    // including a block no longer than the header, is taken for EBCDIC records.
    const std::string& header = state.plan.header;
    if (length <= header.size() || std::memcmp(block, header.data(), header.size()) != 0)
        return EBCDIC;
    const unsigned char after = block[header.size()];
    if (after == '\n' ||
        (after == '\r' && length > header.size() + 1 && block[header.size() + 1] == '\n'))
        return ASCII;
    return EBCDIC;
}

const char* copybook_input_name(input_type type)
{
    return type == EBCDIC ? "EBCDIC records" : "CSV";
}

void convert_copybook(run_state& run, const run_options& options, input_type type,
                      std::uint32_t count, const char* input_name)
{
    // write_out writes through run, so run is recorded before either loop starts. EBCDIC input
    // becomes rows, and CSV input becomes records.
    state.run = &run;
    if (type == EBCDIC)
        records_to_rows(run, options, count, input_name);
    else
        rows_to_records(run, options, count);
}
