// --utf8: the tables, the detection of UTF-8 text and the two block loops.
#include "utf8_run.h"

#include "progress.h"
#include "run.h"
#include "run_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr unsigned char ebcdic_nl = 0x15;
constexpr unsigned char ebcdic_sub = 0x3F;
constexpr unsigned char replacement_character[3] = {0xEF, 0xBF, 0xBD}; // U+FFFD
constexpr unsigned char byte_order_mark[3] = {0xEF, 0xBB, 0xBF};

// EBCDIC to UTF-8 grows each byte to at most 3: a slice of the block is
// converted only when a third of the room left holds it, and the output is
// written once fewer than this many bytes of the block would fit. UTF-8 to
// EBCDIC converts slices of at least this many bytes too (see flush_output).
constexpr std::uint32_t least_slice = 4096;

struct utf8_run_state {
    run_state* run = nullptr;
    utf8_encoder_table* encoder = nullptr;
    utf8_decoder_table* decoder = nullptr; // built when the input is UTF-8
    std::uint32_t characters[256] = {};    // the code's, for the decoder
    unsigned char* output = nullptr;
    std::uint32_t output_size = 0;
    std::uint32_t write_unit = 0; // see flush_output
    std::uint32_t output_used = 0;
    unsigned char ebcdic_line_feed = 0x25;
    int page_number = 0; // 0: the built-in tables
    bool substitute = false;
    // Where work_buffer[0] lies in the input, and the lines before it.
    std::uint64_t block_offset = 0;
    std::uint64_t lines_before = 0;
    std::uint64_t substituted = 0;
    std::uint64_t first_offset = 0;
    std::uint64_t first_line = 0;
    // Records: the framer translates through `pseudo`, which trades the
    // EBCDIC LF byte with 0x0A, so that it frames lines at 0x0A in either
    // direction; the tables above are those of the page so permuted.
    record_settings records;
    unsigned char pseudo[256];
    unsigned char to_pseudo[256]; // EBCDIC to it, folded as below
    // Without records: EBCDIC bytes converted as another byte (the built-in
    // tables' 0x0E as 0x1E), through translate_buffer, when folds.
    unsigned char fold[256];
    bool folds = false;
    bool unassigned[256];
    bool has_unassigned = false;
    // Where faults are placed: "line" in text, "record" in records.
    const char* place = "line";
    // What the converted bytes are handed to, and what must happen to them
    // before a fault is reported.
    bool (*deliver)() = nullptr;
    void (*before_report)() = nullptr;
    record_framer framer; // with the record options
};

// EBCDIC records read so far, to find unassigned bytes in their data ahead of
// the framer and place them: its offset and record number.
struct record_scan {
    std::uint64_t offset = 0; // of the next byte
    std::uint64_t record = 0; // records begun
    unsigned char header[4] = {};
    std::uint32_t header_held = 0;
    std::uint32_t data_left = 0;
    bool broken = false; // an RDW the framer will refuse: nothing to scan after it
};

utf8_run_state state;

// The character of a whole, valid UTF-8 sequence of length bytes.
std::uint32_t decoded(const unsigned char* sequence, std::size_t length)
{
    static constexpr unsigned char lead_bits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t character = sequence[0] & lead_bits[length];
    for (std::size_t k = 1; k < length; ++k)
        character = character << 6 | (sequence[k] & 0x3F);
    return character;
}

// The output goes out in whole units of write_unit bytes (the block size,
// in whole pages of 4096 bytes) while more follows, so that every write
// covers whole blocks of the file at offsets that are multiples of the unit,
// as the writes of the plain conversion do: a write that ends inside a page
// makes the next one add to that page, and writes of whole pages that are
// not whole blocks still cost Linux about a fifth more time than whole
// blocks (as its page cache holds a file in pieces larger than a page). The
// rest waits at the start of the buffer, whose size leaves room for it: the
// slices of input are such that the output passes a unit by less than
// 3 * least_slice bytes, so that little of it is moved.
constexpr std::uint32_t page_size = 4096;

void flush_output()
{
    const std::uint32_t whole = state.output_used / state.write_unit * state.write_unit;
    if (whole == 0)
        return;
    write_output(*state.run, state.output, whole);
    state.output_used -= whole;
    std::memmove(state.output, state.output + whole, state.output_used);
}

// Everything converted so far, at the end or before a report.
void finish_output()
{
    if (state.output_used != 0)
        write_output(*state.run, state.output, state.output_used);
    state.output_used = 0;
}

void describe_page(char* text, std::size_t size)
{
    if (state.page_number != 0)
        std::snprintf(text, size, "code page %03d", state.page_number);
    else
        std::snprintf(text, size, "the built-in tables");
}

// A fault at offset in the input, in the given line or record, whose bytes
// start at `at`: the report and status 4, everything before it written; or,
// with --substitute, noted for the last line.
void fault_at(unsigned long long offset, unsigned long long line, const unsigned char* at,
              const transcode_result& result, const char* input_name)
{
    if (state.substitute) {
        if (state.substituted++ == 0) {
            state.first_offset = offset;
            state.first_line = line;
        }
        return;
    }
    state.before_report();
    progress_clear();
    char page[32];
    describe_page(page, sizeof page);
    const char* name = reported_name(input_name);
    switch (result.stop) {
    case TRANSCODE_UNASSIGNED:
        report_file_error(conversion_fault_report, input_name,
                          "byte 0x%02X at offset %llu (%s %llu) of input file %s is unassigned in "
                          "%s\n",
                          at[0], offset, state.place, line, name, page);
        break;
    case TRANSCODE_UNMAPPED:
        report_file_error(conversion_fault_report, input_name,
                          "character U+%04X at offset %llu (%s %llu) of input file %s is not in "
                          "%s\n",
                          static_cast<unsigned>(decoded(at, result.fault_length)), offset,
                          state.place, line, name, page);
        break;
    default: {
        char bytes[32] = "";
        for (std::size_t k = 0; k < result.fault_length && k < 4; ++k)
            std::snprintf(bytes + std::strlen(bytes), sizeof bytes - std::strlen(bytes), "%s0x%02X",
                          k == 0 ? "" : " ", at[k]);
        report_file_error(conversion_fault_report, input_name,
                          "invalid UTF-8 at offset %llu (%s %llu) of input file %s: %s%s\n", offset,
                          state.place, line, name, bytes,
                          result.stop == TRANSCODE_TRUNCATED ? ", cut off by the end of the input"
                                                             : "");
        break;
    }
    }
    terminate_run(4);
}

// A fault at position in work_buffer, whose lines end with line_end.
void fault(std::uint32_t position, const transcode_result& result, unsigned char line_end,
           const char* input_name)
{
    fault_at(state.block_offset + position,
             state.lines_before + count_equal_bytes(state.run->work_buffer, position, line_end) + 1,
             state.run->work_buffer + position, result, input_name);
}

// With --substitute: one line on what was substituted, if anything.
void report_substitutions(const char* substitute, const char* input_name)
{
    if (state.substituted == 0)
        return;
    std::fflush(stdout);
    const unsigned long long count = state.substituted;
    std::fprintf(stderr,
                 "\ncodeturn: %s written %llu time%s for what could not be converted, the first "
                 "at offset %llu (%s %llu) of input file %s\n",
                 substitute, count, count == 1 ? "" : "s",
                 static_cast<unsigned long long>(state.first_offset), state.place,
                 static_cast<unsigned long long>(state.first_line), input_name);
}

void* allocate(std::size_t size)
{
    void* memory = work_buffer_allocator(size);
    if (memory == nullptr) {
        std::fputs("\nnot enough memory for the UTF-8 tables\n", stderr);
        terminate_run(6);
    }
    return memory;
}

} // namespace

utf8_code make_utf8_code(const code_page_tables* page, bool nl_is_lf)
{
    utf8_code code;
    if (page != nullptr) {
        std::copy(page->characters, page->characters + 256, code.characters);
        if (nl_is_lf) {
            // As make_nl_line_feed does to a pair of tables: NL and the
            // byte that was LF trade characters.
            const unsigned char line_feed = line_feed_byte(code);
            std::swap(code.characters[ebcdic_nl], code.characters[line_feed]);
        }
        for (int byte = 0; byte < 256; ++byte)
            code.fold[byte] = static_cast<unsigned char>(byte);
        return code;
    }
    unsigned char to_ascii[256];
    unsigned char to_ebcdic[256];
    std::memcpy(to_ascii, ebcdic_to_ascii_table, 256);
    std::memcpy(to_ebcdic, ascii_to_ebcdic_table, 256);
    if (nl_is_lf)
        make_nl_line_feed(to_ascii, to_ebcdic);
    // The ASCII-to-EBCDIC table is a permutation: its inverse is one to one.
    for (int value = 0; value < 256; ++value)
        code.characters[to_ebcdic[value]] = static_cast<std::uint32_t>(value);
    // Where the EBCDIC-to-ASCII table is not that inverse (0x0E), the byte
    // is converted as the byte whose character it becomes.
    for (int byte = 0; byte < 256; ++byte)
        code.fold[byte] = to_ebcdic[to_ascii[byte]];
    return code;
}

unsigned char line_feed_byte(const utf8_code& code)
{
    for (int byte = 0; byte < 256; ++byte)
        if (code.characters[byte] == '\n')
            return static_cast<unsigned char>(byte);
    return 0x25;
}

bool make_utf8_tables(const utf8_code& code, utf8_encoder_table& encoder,
                      utf8_decoder_table& decoder)
{
    return build_utf8_tables(code.characters, encoder, decoder);
}

bool folds_bytes(const utf8_code& code)
{
    for (int byte = 0; byte < 256; ++byte)
        if (code.fold[byte] != byte)
            return true;
    return false;
}

bool looks_like_utf8(const unsigned char* block, std::uint32_t length, bool input_continues)
{
    bool multibyte = false;
    std::uint32_t i = 0;
    while (i < length) {
        const unsigned char lead = block[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t size;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            size = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            size = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            size = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        for (std::uint32_t k = 1; k < size; ++k) {
            if (i + k == length) // cut by the end of the block
                return input_continues && multibyte;
            if (block[i + k] < low || block[i + k] > high)
                return false;
            low = 0x80;
            high = 0xBF;
        }
        multibyte = true;
        i += size;
    }
    return multibyte;
}

namespace {

// EBCDIC (or the framer's permuted code) to UTF-8, written as the output
// fills; unassigned(position) is told of each unassigned byte, which then
// becomes U+FFFD when the run goes on.
void encode(const unsigned char* data, std::uint32_t count,
            void (*unassigned)(std::uint32_t position, const char* input_name),
            const char* input_name)
{
    std::uint32_t position = 0;
    while (position < count) {
        const std::uint32_t left = count - position;
        if (state.output_size - state.output_used < 3 * std::min(left, least_slice))
            flush_output();
        const std::uint32_t slice = std::min(left, (state.output_size - state.output_used) / 3);
        transcode_result result = ebcdic_to_utf8(data + position, slice,
                                                 state.output + state.output_used, *state.encoder);
        state.output_used += static_cast<std::uint32_t>(result.written);
        position += static_cast<std::uint32_t>(result.read);
        if (result.stop == TRANSCODE_DONE)
            continue;
        unassigned(position, input_name);
        // The slice left a third of the room for each byte not read.
        std::memcpy(state.output + state.output_used, replacement_character, 3);
        state.output_used += 3;
        position += 1;
    }
}

void unassigned_in_block(std::uint32_t position, const char* input_name)
{
    fault(position, transcode_result{0, 0, TRANSCODE_UNASSIGNED, 1}, state.ebcdic_line_feed,
          input_name);
}

// Records to UTF-8: the scan ahead of the framer has placed and counted them.
void unassigned_in_records(std::uint32_t, const char*) {}

// The framer's staged lines, in the permuted code, to UTF-8.
void encode_records(run_state&, const unsigned char* data, std::uint32_t count)
{
    encode(data, count, unassigned_in_records, nullptr);
    flush_output();
}

bool write_delivered()
{
    flush_output();
    return true;
}

// UTF-8 lines to records: the converted bytes are framed.
bool frame_delivered()
{
    bool framed = frame_chunk(*state.run, state.framer, state.output, state.output_used);
    state.output_used = 0;
    return framed;
}

const char* records_input_name = nullptr;

// The end of the records: the rest framed and written, the framer's fault
// reported (status 4).
void end_records_run(const char* input_name)
{
    finish_input(*state.run, state.framer);
    finish_output();
    if (!stream_is_run_file(*state.run, stderr))
        warn_of_line_end_records(state.framer, input_name, nullptr);
    if (state.framer.failure != RECORDS_OK)
        end_with_record_failure(state.framer, input_name);
}

void write_framed_records()
{
    write_framed(*state.run, state.framer);
    finish_output();
}

void frame_before_report()
{
    if (!frame_delivered())
        end_records_run(records_input_name); // the records' own fault came first
    write_framed(*state.run, state.framer);
}

// The first unassigned byte in the record data of block[0, count), placed in
// `scan`, or count; with --substitute each one is noted and count returned.
record_scan scan;
std::uint64_t fault_record = 0;

std::uint32_t scan_records(const unsigned char* block, std::uint32_t count, const char* input_name)
{
    const record_settings& settings = state.records;
    std::uint32_t i = 0;
    // Checks block[i, end); false at a fault that ends the run.
    auto check = [&](std::uint32_t end) {
        for (; i < end; ++i) {
            if (!state.unassigned[block[i]])
                continue;
            const std::uint64_t offset = scan.offset + i;
            fault_record = settings.format == FIXED_RECORDS ? offset / settings.record_length + 1
                                                            : scan.record;
            if (!state.substitute)
                return false;
            fault_at(offset, fault_record, block + i,
                     transcode_result{0, 0, TRANSCODE_UNASSIGNED, 1}, input_name);
        }
        return true;
    };
    if (settings.format == FIXED_RECORDS) {
        if (!check(count))
            return i;
    } else {
        while (i < count && !scan.broken) {
            if (scan.data_left > 0) {
                const std::uint32_t take = std::min(scan.data_left, count - i);
                if (!check(i + take))
                    return i;
                scan.data_left -= take;
                continue;
            }
            scan.header[scan.header_held++] = block[i++];
            if (scan.header_held < 4)
                continue;
            scan.header_held = 0;
            const std::uint32_t length =
                static_cast<std::uint32_t>(scan.header[0]) << 8 | scan.header[1];
            if (scan.header[2] != 0 || scan.header[3] != 0 ||
                (settings.format == RDW_RECORDS && length < 4)) {
                scan.broken = true; // the framer refuses it
                break;
            }
            scan.data_left = settings.format == RDW_RECORDS ? length - 4 : length;
            ++scan.record;
        }
    }
    scan.offset += count;
    return count;
}

} // namespace

void prepare_utf8_run(run_state& run, const code_page_tables* page, bool nl_is_lf, bool substitute,
                      const record_settings& records)
{
    utf8_code code = make_utf8_code(page, nl_is_lf);
    state = utf8_run_state{};
    state.run = &run;
    scan = record_scan{};
    state.ebcdic_line_feed = line_feed_byte(code);
    for (int byte = 0; byte < 256; ++byte) {
        state.unassigned[byte] = code.characters[byte] == unassigned_character;
        state.has_unassigned |= state.unassigned[byte];
    }
    state.records = records;
    if (records.format != NO_RECORDS) {
        // The framer cuts lines at 0x0A: there the EBCDIC LF byte goes, and
        // the byte that was 0x0A takes its place.
        for (int byte = 0; byte < 256; ++byte)
            state.pseudo[byte] = static_cast<unsigned char>(byte);
        std::swap(state.pseudo[state.ebcdic_line_feed], state.pseudo['\n']);
        const utf8_code ebcdic = code;
        for (int byte = 0; byte < 256; ++byte) {
            code.characters[state.pseudo[byte]] = ebcdic.characters[byte];
            state.to_pseudo[byte] = state.pseudo[ebcdic.fold[byte]];
        }
        select_code_tables(state.to_pseudo, state.pseudo);
        state.place = "record";
    } else if (folds_bytes(code)) {
        std::copy(code.fold, code.fold + 256, state.fold);
        state.folds = true;
        select_code_tables(state.fold, state.fold);
    }
    state.encoder = static_cast<utf8_encoder_table*>(allocate(sizeof(utf8_encoder_table)));
    // Its memory is taken now, with the other buffers, and filled (128 KiB)
    // only when the input turns out to be UTF-8.
    state.decoder = static_cast<utf8_decoder_table*>(allocate(sizeof(utf8_decoder_table)));
    std::copy(code.characters, code.characters + 256, state.characters);
    if (!build_utf8_encoder(code.characters, *state.encoder)) {
        std::fprintf(stderr, "codeturn: code page %03d does not map one to one into Unicode\n",
                     page != nullptr ? page->number : 0);
        terminate_run(5);
    }
    state.write_unit = std::max(page_size, state.run->block_size / page_size * page_size);
    state.output_size = state.write_unit + 3 * least_slice;
    state.output = static_cast<unsigned char*>(allocate(state.output_size));
    state.page_number = page != nullptr ? page->number : 0;
    state.substitute = substitute;
    state.deliver = write_delivered;
    state.before_report = finish_output;
}

void convert_to_utf8(run_state& run, std::uint32_t count, const char* input_name)
{
    if (state.records.format != NO_RECORDS) {
        begin_run_records(run, state.framer, state.records, EBCDIC_TO_ASCII);
        state.framer.write_staged = encode_records;
        state.before_report = write_framed_records;
        while (count != 0) {
            const std::uint32_t limit =
                state.has_unassigned ? scan_records(run.work_buffer, count, input_name) : count;
            bool framed = frame_chunk(run, state.framer, run.work_buffer, limit);
            if (framed && limit < count) // the records before it, then the report
                fault_at(scan.offset + limit, fault_record, run.work_buffer + limit,
                         transcode_result{0, 0, TRANSCODE_UNASSIGNED, 1}, input_name);
            progress_update(count);
            if (!framed)
                break;
            count = read_input(run, run.work_buffer, run.block_size);
        }
        end_records_run(input_name);
        report_substitutions("U+FFFD", input_name);
        return;
    }
    while (count != 0) {
        if (state.folds)
            translate_buffer(run.work_buffer, count, EBCDIC_TO_ASCII);
        encode(run.work_buffer, count, unassigned_in_block, input_name);
        // Only an unassigned byte is reported by its line: a page that has
        // none needs no count.
        if (state.has_unassigned)
            state.lines_before += count_equal_bytes(run.work_buffer, count, state.ebcdic_line_feed);
        state.block_offset += count;
        progress_update(count);
        count = read_input(run, run.work_buffer, run.block_size);
    }
    finish_output();
    progress_clear();
    report_substitutions("U+FFFD", input_name);
}

void convert_from_utf8(run_state& run, std::uint32_t count, const char* input_name)
{
    build_utf8_decoder(state.characters, *state.decoder);
    const bool records = state.records.format != NO_RECORDS;
    if (records) {
        state.place = "line";
        state.deliver = frame_delivered;
        state.before_report = frame_before_report;
        records_input_name = input_name;
        begin_run_records(run, state.framer, state.records, ASCII_TO_EBCDIC);
    }
    std::uint32_t carried = 0; // a sequence cut by the end of the last block
    bool at_start = true;
    while (count != 0 || carried != 0) {
        const bool input_over = count == 0;
        if (input_over && run.input_read_failed)
            break; // the run reports the read; what came before is written
        const std::uint32_t total = carried + count;
        std::uint32_t position = 0;
        if (at_start && total >= 3 && std::memcmp(run.work_buffer, byte_order_mark, 3) == 0)
            position = 3;
        at_start = false;
        carried = 0;
        while (position < total) {
            const std::uint32_t left = total - position;
            std::uint32_t slice = left;
            if (!records) {
                // A byte becomes at most one: a slice of what the unit
                // lacks, or of least_slice, leaves the output less than
                // least_slice past a unit (see flush_output).
                if (state.output_used >= state.write_unit)
                    flush_output();
                slice = std::min(left, std::max(state.write_unit - state.output_used, least_slice));
            }
            transcode_result result =
                utf8_to_ebcdic(run.work_buffer + position, slice, state.output + state.output_used,
                               *state.decoder);
            state.output_used += static_cast<std::uint32_t>(result.written);
            position += static_cast<std::uint32_t>(result.read);
            if (result.stop == TRANSCODE_DONE)
                continue;
            // Cut by the end of the slice: the next one begins with it.
            if (result.stop == TRANSCODE_TRUNCATED && slice < left)
                continue;
            if (result.stop == TRANSCODE_TRUNCATED && !input_over) {
                carried = total - position;
                break;
            }
            fault(position, result, '\n', input_name);
            state.output[state.output_used++] = ebcdic_sub;
            position += static_cast<std::uint32_t>(result.fault_length);
        }
        const bool delivered = state.deliver();
        state.lines_before += count_equal_bytes(run.work_buffer, position, '\n');
        state.block_offset += position;
        progress_update(count);
        if (input_over || !delivered)
            break;
        std::memmove(run.work_buffer, run.work_buffer + position, carried);
        count = read_input(run, run.work_buffer + carried, run.block_size - carried);
    }
    if (records)
        end_records_run(input_name);
    finish_output();
    progress_clear();
    report_substitutions("SUB (0x3F)", input_name);
}
