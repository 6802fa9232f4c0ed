// Records to lines and back: the framer, and its loop over the run's input.
#include "records.h"

#include "command_line.h"
#include "progress.h"
#include "run.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

constexpr unsigned char ebcdic_blank = 0x40;
constexpr std::uint32_t longest_rdw_length = 0xFFFF;
constexpr std::uint32_t rdw_size = 4;
constexpr std::uint32_t staging_target = 256 * 1024;

std::uint32_t longest_data(const record_settings& settings)
{
    switch (settings.format) {
    case FIXED_RECORDS:
        return settings.record_length;
    case RDW_RECORDS:
        return longest_rdw_length - rdw_size;
    default:
        return longest_rdw_length;
    }
}

bool reads_records(const record_framer& framer)
{
    return framer.mode == EBCDIC_TO_ASCII;
}

bool reads_rdws(const record_framer& framer)
{
    return reads_records(framer) && framer.settings.format != FIXED_RECORDS;
}

// ---- The translation: the record encoder of the plain conversion ---------

// The data's pieces are gathered and translated a batch at a time by the
// kernel, its table loaded once per batch.
struct translation_encoder {
    static constexpr std::uint32_t growth = 1;

    static void complete(record_framer& framer)
    {
        if (framer.piece_count != 0)
            framer.translation.translate_pieces(framer.pieces, framer.piece_count,
                                                framer.translation.table);
        framer.piece_count = 0;
    }

    // Pieces whose data is written as as many bytes, gathered by the caller.
    static void emit_pieces(record_framer& framer, const translation_piece* pieces,
                            std::uint32_t count)
    {
        framer.translation.translate_pieces(pieces, count, framer.translation.table);
    }

    [[gnu::always_inline]] static std::uint32_t emit(record_framer& framer, unsigned char* out,
                                                     const unsigned char* data, std::uint32_t count)
    {
        framer.pieces[framer.piece_count++] = {out, data, count};
        if (framer.piece_count == record_piece_batch)
            complete(framer);
        return count;
    }
};

// A line and its line end, or a record and its RDW.
std::uint32_t record_reserve(const record_settings& settings, translation_mode mode,
                             std::uint32_t growth)
{
    return mode == EBCDIC_TO_ASCII ? longest_data(settings) * growth + 2
                                   : longest_data(settings) + rdw_size;
}

// ---- Output bytes ---------------------------------------------------------

// Record data from the assembly buffer: written now, as the buffer is
// gathered again for the next record.
template <typename Encoder>
std::uint32_t emit_assembled(record_framer& framer, unsigned char* out, std::uint32_t count)
{
    std::uint32_t written = Encoder::emit(framer, out, framer.assembly, count);
    Encoder::complete(framer);
    return written;
}

// Both bytes of the line end; the second is overwritten later when the line
// ends with LF alone. Room for both is in every record's reserve.
[[gnu::always_inline]] inline unsigned char* put_line_end(const record_framer& framer,
                                                          unsigned char* out)
{
    std::memcpy(out, framer.line_end, 2);
    return out + framer.line_end_length;
}

// EBCDIC blanks, in at most four stores that may overlap. (A loop of
// stores would be made a string instruction, slow to start for so few.)
[[gnu::always_inline]] inline void put_blanks(unsigned char* out, std::uint32_t count)
{
    static constexpr unsigned char blanks[16] = {
        ebcdic_blank, ebcdic_blank, ebcdic_blank, ebcdic_blank, ebcdic_blank, ebcdic_blank,
        ebcdic_blank, ebcdic_blank, ebcdic_blank, ebcdic_blank, ebcdic_blank, ebcdic_blank,
        ebcdic_blank, ebcdic_blank, ebcdic_blank, ebcdic_blank};
    if (count > 64) {
        std::memset(out, ebcdic_blank, count);
    } else if (count >= 16) {
        std::memcpy(out, blanks, 16);
        std::memcpy(out + count - 16, blanks, 16);
        if (count > 32) {
            std::memcpy(out + 16, blanks, 16);
            std::memcpy(out + count - 32, blanks, 16);
        }
    } else if (count >= 8) {
        std::memcpy(out, blanks, 8);
        std::memcpy(out + count - 8, blanks, 8);
    } else if (count >= 4) {
        std::memcpy(out, blanks, 4);
        std::memcpy(out + count - 4, blanks, 4);
    } else if (count > 0) {
        out[0] = ebcdic_blank;
        out[count / 2] = ebcdic_blank;
        out[count - 1] = ebcdic_blank;
    }
}

[[gnu::always_inline]] inline unsigned char* put_rdw(unsigned char* out, std::uint32_t length)
{
    out[0] = static_cast<unsigned char>(length >> 8);
    out[1] = static_cast<unsigned char>(length & 0xFF);
    out[2] = 0;
    out[3] = 0;
    return out + rdw_size;
}

// The length of data without its trailing EBCDIC blanks, eight bytes a step.
[[gnu::always_inline]] inline std::uint32_t without_trailing_blanks(const unsigned char* data,
                                                                    std::uint32_t count)
{
    constexpr std::uint64_t blanks = 0x4040404040404040;
    while (count >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + count - 8, 8);
        if (std::uint64_t others = word ^ blanks; others != 0) {
            // The last byte that is not a blank is the highest one in memory.
            int after = std::endian::native == std::endian::little ? std::countl_zero(others)
                                                                   : std::countr_zero(others);
            return count - static_cast<std::uint32_t>(after / 8);
        }
        count -= 8;
    }
    while (count > 0 && data[count - 1] == ebcdic_blank)
        --count;
    return count;
}

// The first lf_source byte in the input at or after from, searched for in
// the record's count bytes at least, in the next 4 KiB of the input when
// that is more, up to the input's end; or the end of the search.
[[gnu::noinline]] void find_next_lf(record_framer& framer, const unsigned char* from,
                                    std::uint32_t count)
{
    constexpr std::size_t least_search = 4096;
    const unsigned char* const end =
        from + std::min(static_cast<std::size_t>(framer.input_end - from),
                        std::max<std::size_t>(count, least_search));
    const void* found = std::memchr(from, framer.lf_source, static_cast<std::size_t>(end - from));
    framer.next_lf = found != nullptr ? static_cast<const unsigned char*>(found) : end;
    framer.lf_search_end = end;
}

// Whether record data reads as a line end once translated, so that its
// line does not come back as the same record. A record straight from the
// input holds the LF byte when the next one in the input lies in it (the
// search goes on from the record once that one lies behind, or once the
// record reaches past a search that found none); one gathered across
// chunks is searched on its own.
[[gnu::always_inline]] inline bool reads_as_line_end(record_framer& framer,
                                                     const unsigned char* data, std::uint32_t count)
{
    bool holds_lf;
    if (data == framer.assembly) {
        holds_lf = framer.lf_source >= 0 && std::memchr(data, framer.lf_source, count) != nullptr;
    } else {
        if (framer.next_lf <= data ||
            (framer.next_lf == framer.lf_search_end && framer.next_lf < data + count)) [[unlikely]]
            find_next_lf(framer, data, count);
        holds_lf = framer.next_lf < data + count;
    }
    return holds_lf || (framer.cr_source >= 0 && count > 0 && data[count - 1] == framer.cr_source);
}

// Counts the record of this number (from 1) among those whose data reads as
// a line end, if it is one.
[[gnu::always_inline]] inline void count_line(record_framer& framer, const unsigned char* data,
                                              std::uint32_t count, std::uint64_t number)
{
    if (reads_as_line_end(framer, data, count) && framer.line_end_records++ == 0)
        framer.first_line_end_record = number;
}

// Counts a record to a line, and those whose data reads as a line end.
[[gnu::always_inline]] inline void count_line(record_framer& framer, const unsigned char* data,
                                              std::uint32_t count)
{
    count_line(framer, data, count, ++framer.records_taken);
}

// EBCDIC record data to a line at out; returns the end of the line.
template <typename Encoder>
[[gnu::always_inline]] inline unsigned char*
put_line(record_framer& framer, unsigned char* out, const unsigned char* data, std::uint32_t count)
{
    if (!framer.settings.keep_blanks)
        count = without_trailing_blanks(data, count);
    count_line(framer, data, count);
    out += Encoder::emit(framer, out, data, count);
    return put_line_end(framer, out);
}

// A line, without its line end, to a record at out; returns its end.
template <typename Encoder>
[[gnu::always_inline]] inline unsigned char* put_record(record_framer& framer, unsigned char* out,
                                                        const unsigned char* line,
                                                        std::uint32_t count)
{
    if (framer.settings.format == FIXED_RECORDS) {
        const std::uint32_t length = framer.settings.record_length;
        const std::uint32_t written = Encoder::emit(framer, out, line, count);
        put_blanks(out + written, length - written);
        return out + length;
    }
    out = put_rdw(out, count + (framer.settings.format == RDW_RECORDS ? rdw_size : 0));
    return out + Encoder::emit(framer, out, line, count);
}

std::uint32_t offset_in(const record_framer& framer, const unsigned char* at)
{
    return static_cast<std::uint32_t>(at - framer.staging);
}

// The last place a record may begin: `reserve` bytes before the end.
unsigned char* output_limit(const record_framer& framer)
{
    return framer.staging + (framer.staging_size - framer.reserve);
}

bool has_room(const record_framer& framer)
{
    return framer.staging_size - framer.staged >= framer.reserve;
}

// Gathers up to `wanted` bytes into the assembly buffer; returns the count taken.
std::uint32_t gather(record_framer& framer, const unsigned char* input, std::uint32_t count,
                     std::uint32_t wanted)
{
    std::uint32_t take = std::min(wanted - framer.held, count);
    std::memcpy(framer.assembly + framer.held, input, take);
    framer.held += take;
    return take;
}

// A record gathered whole in the assembly buffer, to a line.
template <typename Encoder> void stage_assembled_line(record_framer& framer, std::uint32_t count)
{
    unsigned char* out = framer.staging + framer.staged;
    std::uint32_t length = count;
    if (!framer.settings.keep_blanks)
        length = without_trailing_blanks(framer.assembly, count);
    count_line(framer, framer.assembly, length);
    out += emit_assembled<Encoder>(framer, out, length);
    framer.staged = offset_in(framer, put_line_end(framer, out));
    framer.held = 0;
}

// ---- Whole records to lines -------------------------------------------------

// The whole records of a chunk to lines. The loop keeps what changes from
// record to record in locals, not in the framer, whose fields every store of
// output bytes might alias, and gathers the translation's pieces in an array
// of its own, handed to the encoder a batch at a time: a record costs a few
// loads, compares and stores besides its translation. next(in, data, count)
// finds the record at in (its data and their count) and returns where the
// record after it begins, or nullptr when the record is not whole and sound,
// for the careful path to take up, or when it might not find room (a bound
// on the input read, set from the output's room, so that the loop tests
// one place, not two, per record). Returns where the lines stopped.
template <typename Encoder, bool keep_blanks, typename Next>
[[gnu::always_inline]] inline const unsigned char*
put_whole_lines_as(record_framer& framer, const unsigned char* in, Next next)
{
    static_assert(Encoder::growth == 1, "a line's data is as long as the record's");
    translation_piece pieces[record_piece_batch];
    translation_piece* piece = pieces; // the next one
    unsigned char* out = framer.staging + framer.staged;
    unsigned char* batch_out = out; // where the lines of the batch begin
    bool ends_in_cr = false;        // a record of the batch whose data ends in the CR byte
    std::uint64_t records_taken = framer.records_taken;
    const int cr_source = framer.cr_source;
    const std::uint32_t line_end_length = framer.line_end_length;
    unsigned char line_end[2];
    std::memcpy(line_end, framer.line_end, 2);
    // The batch translated, its lines hold one LF each unless some data
    // holds the byte that becomes LF (or another that does): only then, or
    // when some data ends in the CR byte, are its records looked at one by
    // one, as the careful path does, instead of searching all of them.
    const auto emit_batch = [&] {
        const auto piece_count = static_cast<std::uint32_t>(piece - pieces);
        Encoder::emit_pieces(framer, pieces, piece_count);
        if (ends_in_cr || count_equal_bytes(batch_out, static_cast<std::size_t>(out - batch_out),
                                            '\n') != piece_count) [[unlikely]] {
            std::uint64_t number = records_taken - piece_count;
            for (std::uint32_t k = 0; k < piece_count; ++k)
                count_line(framer, pieces[k].from, static_cast<std::uint32_t>(pieces[k].count),
                           ++number);
        }
        piece = pieces;
        batch_out = out;
        ends_in_cr = false;
    };
    for (;;) {
        const unsigned char* data;
        std::uint32_t count;
        const unsigned char* after = next(in, data, count);
        if (after == nullptr)
            break;
        in = after;
        if (!keep_blanks)
            count = without_trailing_blanks(data, count);
        ++records_taken;
        ends_in_cr |= count > 0 && data[count - 1] == cr_source;
        *piece++ = {out, data, count};
        out += count;
        std::memcpy(out, line_end, 2);
        out += line_end_length;
        if (piece == pieces + record_piece_batch)
            emit_batch();
    }
    if (piece != pieces)
        emit_batch();
    framer.records_taken = records_taken;
    framer.staged = offset_in(framer, out);
    return in;
}

template <typename Encoder, typename Next>
const unsigned char* put_whole_lines(record_framer& framer, const unsigned char* in, Next next)
{
    return framer.settings.keep_blanks ? put_whole_lines_as<Encoder, true>(framer, in, next)
                                       : put_whole_lines_as<Encoder, false>(framer, in, next);
}

// The whole records from records.in to lines: records.last, .end,
// .record_length and .rdw_counted set as the kernel's pass takes them
// (fixed_length: record_length is not 0). By that pass where the kernel has
// one, called again after each record whose data reads as a line end, or
// else by the loop over pieces. Returns where the lines stopped.
template <typename Encoder, bool fixed_length>
const unsigned char* put_whole_records(record_framer& framer, record_lines records)
{
    if (std::is_same_v<Encoder, translation_encoder> &&
        framer.translation.records_to_lines != nullptr) {
        records.out = framer.staging + framer.staged;
        records.table = framer.translation.table;
        records.keep_blanks = framer.settings.keep_blanks;
        std::memcpy(records.line_end, framer.line_end, 2);
        records.line_end_length = framer.line_end_length;
        records.cr_source = framer.cr_source;
        for (;;) {
            framer.translation.records_to_lines(records);
            framer.records_taken += records.lines;
            if (records.marked == nullptr)
                break;
            count_line(framer, records.marked, records.marked_count, framer.records_taken);
        }
        framer.staged = offset_in(framer, records.out);
        return records.in;
    }
    // A copy whose address the kernel's call above does not take, so that
    // the stores of output bytes are known not to change it.
    const record_lines bounds = records;
    return put_whole_lines<Encoder>(
        framer, bounds.in,
        [&bounds](const unsigned char* at, const unsigned char*& data, std::uint32_t& count) {
            return next_record_of<fixed_length>(bounds, at, data, count);
        });
}

// The output's room for the whole-record loop, which takes a record while
// the record before it leaves the output at or before output_limit: there
// is room when it is called.
std::size_t output_room(const record_framer& framer)
{
    return static_cast<std::size_t>(output_limit(framer) - (framer.staging + framer.staged));
}

// ---- Records to lines -----------------------------------------------------

template <typename Encoder>
std::uint32_t frame_fixed_records(record_framer& framer, const unsigned char* input,
                                  std::uint32_t count)
{
    const std::uint32_t length = framer.settings.record_length;
    std::uint32_t used = 0;
    while (used < count && has_room(framer)) {
        if (framer.held == 0 && count - used >= length) {
            // The first record has room; after it, as many as fit whole.
            const std::size_t fit = output_room(framer) / (length + framer.line_end_length);
            const unsigned char* const last =
                input + std::min<std::size_t>(count - length, used + fit * length);
            record_lines records{};
            records.in = input + used;
            records.last = last;
            records.end = input + count;
            records.record_length = length;
            const unsigned char* in = put_whole_records<Encoder, true>(framer, records);
            used = static_cast<std::uint32_t>(in - input);
            continue;
        }
        used += gather(framer, input + used, count - used, length);
        if (framer.held == length)
            stage_assembled_line<Encoder>(framer, length);
    }
    return used;
}

// Takes the RDW once its 4 bytes are there; false when it is malformed.
bool take_rdw(record_framer& framer)
{
    const unsigned char* rdw = framer.header;
    std::uint32_t length = static_cast<std::uint32_t>(rdw[0]) << 8 | rdw[1];
    if (rdw[2] != 0 || rdw[3] != 0) {
        fail_records(framer, RDW_RESERVED_NOT_ZERO, framer.record_offset);
        return false;
    }
    if (framer.settings.format == RDW_RECORDS) {
        if (length < rdw_size) {
            fail_records(framer, RDW_LENGTH_TOO_SMALL, framer.record_offset);
            framer.failure_value = length;
            return false;
        }
        length -= rdw_size;
    }
    framer.data_length = length;
    framer.in_record = true;
    // The record before ended where its RDW said: the form holds.
    framer.form_confirmed = framer.record_offset > 0;
    framer.confirmed = framer.staged;
    framer.header_held = 0;
    return true;
}

// Whole RDW records from input[used, count), once the form is confirmed:
// a sound RDW and all its data in the chunk, room for the line. Stops before
// the first record that is not, for the careful path to take up.
// The RDW's length counts itself (counted == rdw_size) or not: a constant,
// so that the next record's place is the RDW's place plus its length or
// plus 4 more, a short chain of steps from record to record.
template <typename Encoder, std::uint32_t counted>
std::uint32_t frame_whole_rdw_records(record_framer& framer, const unsigned char* input,
                                      std::uint32_t used, std::uint32_t count)
{
    if (count - used < rdw_size)
        return used;
    const unsigned char* const end = input + count;
    // A line is not longer than its record with its RDW: while the input
    // read stays within the output's room, so does the output.
    const unsigned char* const last =
        input + std::min<std::size_t>(count - rdw_size, used + output_room(framer));
    record_lines records{};
    records.in = input + used;
    records.last = last;
    records.end = end;
    records.rdw_counted = counted;
    const unsigned char* in = put_whole_records<Encoder, false>(framer, records);
    return static_cast<std::uint32_t>(in - input);
}

template <typename Encoder>
std::uint32_t frame_whole_rdw_records(record_framer& framer, const unsigned char* input,
                                      std::uint32_t used, std::uint32_t count)
{
    return framer.settings.format == RDW_RECORDS
               ? frame_whole_rdw_records<Encoder, rdw_size>(framer, input, used, count)
               : frame_whole_rdw_records<Encoder, 0>(framer, input, used, count);
}

template <typename Encoder>
std::uint32_t frame_variable_records(record_framer& framer, const unsigned char* input,
                                     std::uint32_t count)
{
    std::uint32_t used = 0;
    while (used < count && has_room(framer)) {
        if (!framer.in_record) {
            if (framer.header_held == 0) {
                if (framer.form_confirmed) {
                    used = frame_whole_rdw_records<Encoder>(framer, input, used, count);
                    if (used == count || !has_room(framer))
                        break;
                }
                framer.record_offset = framer.input_offset + used;
            }
            std::uint32_t take = std::min(rdw_size - framer.header_held, count - used);
            std::memcpy(framer.header + framer.header_held, input + used, take);
            framer.header_held += take;
            used += take;
            if (framer.header_held < rdw_size)
                break;
            if (!take_rdw(framer))
                break;
        }
        const std::uint32_t length = framer.data_length;
        if (framer.held == 0 && count - used >= length) {
            unsigned char* out = framer.staging + framer.staged;
            framer.staged = offset_in(framer, put_line<Encoder>(framer, out, input + used, length));
            used += length;
            framer.in_record = false;
            continue;
        }
        used += gather(framer, input + used, count - used, length);
        if (framer.held == length) {
            stage_assembled_line<Encoder>(framer, length);
            framer.in_record = false;
        }
    }
    return used;
}

// ---- Lines to records -----------------------------------------------------

// A whole line, its LF taken off: drops a CR before it and stages the record.
template <typename Encoder>
bool take_line(record_framer& framer, const unsigned char* line, std::uint32_t count, bool ended)
{
    if (ended && count > 0 && line[count - 1] == '\r')
        --count;
    if (count > framer.longest_data) {
        fail_records(framer, LINE_TOO_LONG, framer.line_number);
        return false;
    }
    unsigned char* out = framer.staging + framer.staged;
    framer.staged = offset_in(framer, put_record<Encoder>(framer, out, line, count));
    if (line == framer.assembly)
        Encoder::complete(framer);
    ++framer.line_number;
    return true;
}

// Whole lines from input[used, count). The line ends of each window of the
// input are found in one pass by the kernel, so that each byte is looked at
// once and a line costs no call of its own. Stops at a line without its end
// in the chunk, one too long, or when the room is used up: the careful path
// takes up that line.
template <typename Encoder>
std::uint32_t frame_whole_lines(record_framer& framer, const unsigned char* input,
                                std::uint32_t used, std::uint32_t count)
{
    // The kernel's one pass, where it has one, with the same bounds.
    if (std::is_same_v<Encoder, translation_encoder> &&
        framer.translation.lines_to_records != nullptr) {
        line_records lines{};
        lines.in = input + used;
        lines.end = input + count;
        lines.out = framer.staging + framer.staged;
        lines.limit = output_limit(framer);
        lines.table = framer.translation.table;
        const record_format format = framer.settings.format;
        lines.record_length = format == FIXED_RECORDS ? framer.settings.record_length : 0;
        lines.rdw_counted = format == RDW_RECORDS ? rdw_size : 0;
        lines.longest = framer.longest_data;
        framer.translation.lines_to_records(lines);
        framer.line_number += lines.lines;
        framer.staged = offset_in(framer, lines.out);
        return static_cast<std::uint32_t>(lines.in - input);
    }
    constexpr std::size_t window = 4096;
    std::uint16_t line_ends[window];
    const unsigned char* line = input + used;
    const unsigned char* scan = line;
    const unsigned char* const end = input + count;
    unsigned char* out = framer.staging + framer.staged;
    unsigned char* const limit = output_limit(framer);
    const std::uint32_t longest = framer.longest_data;
    bool stopped = false;
    while (scan != end && !stopped) {
        const std::size_t size = std::min(window, static_cast<std::size_t>(end - scan));
        const std::size_t found = find_all_bytes(scan, size, '\n', line_ends);
        for (std::size_t k = 0; k < found; ++k) {
            const unsigned char* line_end = scan + line_ends[k];
            std::uint32_t length = static_cast<std::uint32_t>(line_end - line);
            if (length > 0 && line_end[-1] == '\r')
                --length;
            if (length > longest || out > limit) {
                stopped = true;
                break;
            }
            out = put_record<Encoder>(framer, out, line, length);
            ++framer.line_number;
            line = line_end + 1;
        }
        scan += size;
        // A line longer than any record is the careful path's to report.
        if (static_cast<std::size_t>(scan - line) > longest + 1)
            break;
    }
    framer.staged = offset_in(framer, out);
    return static_cast<std::uint32_t>(line - input);
}

template <typename Encoder>
std::uint32_t frame_lines(record_framer& framer, const unsigned char* input, std::uint32_t count)
{
    std::uint32_t used = 0;
    while (used < count && has_room(framer)) {
        if (framer.held == 0) {
            used = frame_whole_lines<Encoder>(framer, input, used, count);
            if (used == count || !has_room(framer))
                break;
        }
        const unsigned char* start = input + used;
        const std::uint32_t left = count - used;
        const void* end = std::memchr(start, '\n', left);
        const std::uint32_t piece =
            end != nullptr
                ? static_cast<std::uint32_t>(static_cast<const unsigned char*>(end) - start)
                : left;
        if (framer.held == 0 && end != nullptr) {
            // Only a line too long stops the whole lines with its end in sight.
            if (!take_line<Encoder>(framer, start, piece, true))
                break;
            used += piece + 1;
            continue;
        }
        // One byte more than the longest line may be its CR.
        if (piece > framer.longest_data + 1 - framer.held) {
            fail_records(framer, LINE_TOO_LONG, framer.line_number);
            break;
        }
        std::memcpy(framer.assembly + framer.held, start, piece);
        framer.held += piece;
        used += piece;
        if (end != nullptr) {
            ++used;
            if (!take_line<Encoder>(framer, framer.assembly, framer.held, true))
                break;
            framer.held = 0;
        }
    }
    return used;
}

} // namespace

void fail_records(record_framer& framer, record_failure failure, std::uint64_t position)
{
    framer.failure = failure;
    framer.failure_position = position;
}

std::uint32_t record_staging_size(const record_settings&)
{
    return staging_target;
}

std::uint32_t record_assembly_size(const record_settings& settings)
{
    return longest_data(settings) + 1;
}

std::uint32_t least_record_staging(const record_settings& settings, translation_mode mode)
{
    // Reading RDWs, a line that waits for the next RDW stays staged.
    std::uint32_t reserve = record_reserve(settings, mode, translation_encoder::growth);
    return settings.format != FIXED_RECORDS && mode == EBCDIC_TO_ASCII ? 2 * reserve : reserve;
}

void begin_records(record_framer& framer, const record_settings& settings, translation_mode mode,
                   bool crlf, unsigned char* staging, std::uint32_t staging_size,
                   unsigned char* assembly)
{
    framer = record_framer{};
    framer.settings = settings;
    framer.mode = mode;
    framer.line_end_length = 0;
    if (crlf)
        framer.line_end[framer.line_end_length++] = '\r';
    framer.line_end[framer.line_end_length++] = '\n';
    framer.longest_data = longest_data(settings);
    framer.staging = staging;
    framer.staging_size = staging_size;
    framer.translation = current_piece_translation(mode);
    framer.reserve = record_reserve(settings, mode, translation_encoder::growth);
    framer.assembly = assembly;
    framer.line_number = 1;
    // The byte that becomes LF, and the one that becomes CR, the first of
    // each. Lines read back drop one CR before LF: with CR LF line ends the
    // data's own CR stays, with LF alone it goes.
    const unsigned char* table = framer.translation.table;
    framer.lf_source = framer.cr_source = -1;
    for (int value = 255; value >= 0; --value) {
        if (table[value] == '\n')
            framer.lf_source = static_cast<short>(value);
        if (table[value] == '\r' && !crlf)
            framer.cr_source = static_cast<short>(value);
    }
}

std::uint32_t frame_records(record_framer& framer, const unsigned char* input, std::uint32_t count)
{
    if (framer.failure != RECORDS_OK)
        return 0;
    std::uint32_t used;
    framer.input_end = input + count;
    // Searched for when a record needs it.
    framer.next_lf = framer.lf_search_end = framer.lf_source >= 0 ? input : framer.input_end;
    if (!reads_records(framer))
        used = frame_lines<translation_encoder>(framer, input, count);
    else if (framer.settings.format == FIXED_RECORDS)
        used = frame_fixed_records<translation_encoder>(framer, input, count);
    else
        used = frame_variable_records<translation_encoder>(framer, input, count);
    // The input is the caller's again: what was read from it is written.
    translation_encoder::complete(framer);
    framer.input_offset += used;
    return used;
}

void end_records(record_framer& framer)
{
    if (framer.failure != RECORDS_OK)
        return;
    if (!reads_records(framer)) {
        // A last line without a line end; a CR at its end is data.
        if (framer.held > 0 &&
            take_line<translation_encoder>(framer, framer.assembly, framer.held, false))
            framer.held = 0;
        return;
    }
    if (framer.settings.format == FIXED_RECORDS) {
        // A short last record becomes a line like the others.
        if (framer.held > 0)
            stage_assembled_line<translation_encoder>(framer, framer.held);
        return;
    }
    if (framer.header_held > 0 || framer.in_record)
        fail_records(framer, RDW_PAST_END, framer.record_offset);
    else
        framer.confirmed = framer.staged;
}

std::uint32_t finish_staged_output(record_framer& framer)
{
    if (!reads_rdws(framer) || framer.form_confirmed)
        framer.confirmed = framer.staged;
    return framer.confirmed;
}

void records_written(record_framer& framer)
{
    std::uint32_t waiting = framer.staged - framer.confirmed;
    std::memmove(framer.staging, framer.staging + framer.confirmed, waiting);
    framer.staged = waiting;
    framer.confirmed = 0;
}

// The record loop and the run's side.
namespace {

#ifdef _WIN32
constexpr bool lines_end_with_crlf = true;
#else
constexpr bool lines_end_with_crlf = false;
#endif

// While more follows, the output goes out in whole pages of 4096 bytes, as
// the plain conversion's 256 KiB blocks do: a write that ends inside a page
// makes the next one add to that page, which costs the kernel more time.
// The rest waits at the start of the staging buffer, when it leaves room
// for a record there.
constexpr std::uint32_t page_size = 4096;

std::uint32_t whole_pages(const record_framer& framer, std::uint32_t count)
{
    const std::uint32_t whole = count / page_size * page_size;
    const bool room_after = framer.staging_size - (framer.staged - whole) >= framer.reserve;
    const bool all_confirmed = !reads_rdws(framer) || framer.form_confirmed;
    return whole != 0 && room_after && all_confirmed && framer.write_staged == nullptr ? whole
                                                                                       : count;
}

void write_staged_output(run_state& run, record_framer& framer, bool more_follows = false)
{
    std::uint32_t count = finish_staged_output(framer);
    if (more_follows) {
        count = whole_pages(framer, count);
        framer.confirmed = count;
    }
    if (count != 0 && framer.write_staged != nullptr)
        framer.write_staged(run, framer.staging, count);
    else if (count != 0)
        write_output(run, framer.staging, count);
    records_written(framer);
}

void report_failure(const record_framer& framer, const char* input_name)
{
    report_record_failure(framer.failure, framer.failure_position, framer.failure_value,
                          framer.longest_data, framer.settings.counts_characters, input_name);
}

} // namespace

void report_record_failure(record_failure failure, std::uint64_t failure_position,
                           std::uint32_t failure_value, std::uint32_t longest_data,
                           bool counts_characters, const char* input_name)
{
    const unsigned long long position = failure_position;
    const char* name = reported_name(input_name);
    if (failure == LINE_TOO_LONG) {
        report_file_error(line_too_long_report, input_name,
                          "line %llu of input file %s is longer than %" PRIu32 " %s\n", position,
                          name, longest_data,
                          counts_characters ? (longest_data == 1 ? "character" : "characters")
                                            : (longest_data == 1 ? "byte" : "bytes"));
        return;
    }
    char reason[64] = "its last two bytes are not zero";
    if (failure == RDW_LENGTH_TOO_SMALL)
        std::snprintf(reason, sizeof reason, "length %" PRIu32 " is under 4", failure_value);
    else if (failure == RDW_PAST_END)
        std::snprintf(reason, sizeof reason, "the record runs past the end of the input");
    report_file_error(bad_rdw_report, input_name,
                      "bad record descriptor word at offset %llu of input file %s: %s\n", position,
                      name, reason);
}

bool reads_as_rdw_chain(const record_settings& settings, const unsigned char* block,
                        std::uint32_t length, bool whole_input)
{
    if (settings.format != RDW_RECORDS && settings.format != DATA_LENGTH_RDW_RECORDS)
        return false;
    std::uint64_t offset = 0;
    while (offset + rdw_size <= length) {
        const unsigned char* rdw = block + offset;
        std::uint32_t size = static_cast<std::uint32_t>(rdw[0]) << 8 | rdw[1];
        if (rdw[2] != 0 || rdw[3] != 0)
            return false;
        if (settings.format == RDW_RECORDS && size < rdw_size)
            return false;
        offset += settings.format == RDW_RECORDS ? size : size + rdw_size;
    }
    return length > 0 && (offset == length || !whole_input);
}

const char* ascii_records_warning(const record_settings& settings, const unsigned char* block,
                                  std::uint32_t length, bool whole_input)
{
    if (reads_as_rdw_chain(settings, block, length, whole_input))
        return "codeturn: the input reads as records led by RDWs: if they are EBCDIC records, "
               "add E after the output file name\n";
    if (settings.format != NO_RECORDS && std::memchr(block, 0, length) != nullptr)
        return "codeturn: the input holds NUL bytes, which text lines do not: if it is EBCDIC "
               "records, add E after the output file name\n";
    return nullptr;
}

void warn_of_line_end_records(const record_framer& framer, const char* input_name,
                              const char* follow_up)
{
    if (framer.line_end_records == 0)
        return;
    const unsigned long long count = framer.line_end_records;
    const char* altered = altered_argument(input_name);
    // After the type message, in a log of both streams too.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\ncodeturn: record %llu of input file %s has data that reads as a line end "
                 "(%llu such record%s in all): converted back, such a line does not give the "
                 "same record%s%s\n",
                 static_cast<unsigned long long>(framer.first_line_end_record),
                 altered != nullptr ? altered : input_name, count, count == 1 ? "" : "s",
                 follow_up != nullptr ? "; " : "", follow_up != nullptr ? follow_up : "");
}

void allocate_record_buffers(run_state& run, const record_settings& settings)
{
    run.record_staging =
        static_cast<unsigned char*>(work_buffer_allocator(record_staging_size(settings)));
    run.record_assembly =
        static_cast<unsigned char*>(work_buffer_allocator(record_assembly_size(settings)));
    if (run.record_staging == nullptr || run.record_assembly == nullptr) {
        std::fputs("\nnot enough memory for the record buffers\n", stderr);
        terminate_run(6);
    }
}

bool frame_chunk(run_state& run, record_framer& framer, const unsigned char* input,
                 std::uint32_t count)
{
    while (count != 0 && framer.failure == RECORDS_OK) {
        std::uint32_t used = frame_records(framer, input, count);
        input += used;
        count -= used;
        if (count != 0 && framer.failure == RECORDS_OK)
            write_staged_output(run, framer, true);
    }
    return framer.failure == RECORDS_OK;
}

void write_framed(run_state& run, record_framer& framer)
{
    write_staged_output(run, framer);
}

void finish_input(run_state& run, record_framer& framer)
{
    progress_clear();
    if (framer.failure == RECORDS_OK && !run.input_read_failed) {
        write_staged_output(run, framer);
        end_records(framer);
    }
    // The records before a failure are written before it is reported.
    write_staged_output(run, framer);
}

void frame_input(run_state& run, record_framer& framer, std::uint32_t count)
{
    while (count != 0) {
        bool framed = frame_chunk(run, framer, run.work_buffer, count);
        progress_update(count);
        if (!framed)
            break;
        count = read_input(run, run.work_buffer, run.block_size);
    }
    finish_input(run, framer);
}

void begin_run_records(run_state& run, record_framer& framer, const record_settings& settings,
                       translation_mode mode)
{
    begin_records(framer, settings, mode, lines_end_with_crlf, run.record_staging,
                  record_staging_size(settings), run.record_assembly);
}

void end_with_record_failure(const record_framer& framer, const char* input_name)
{
    report_failure(framer, input_name);
    terminate_run(4);
}

// Records whose data reads as line ends are most often records with binary
// or packed fields, which only a layout can convert.
const char line_end_records_advice[] =
    "if they hold binary or packed fields, read them with --copybook";

void convert_records(run_state& run, const record_settings& settings, translation_mode mode,
                     std::uint32_t count, const char* input_name)
{
    record_framer framer;
    begin_run_records(run, framer, settings, mode);
    frame_input(run, framer, count);
    if (!stream_is_run_file(run, stderr))
        warn_of_line_end_records(framer, input_name, line_end_records_advice);
    if (framer.failure != RECORDS_OK)
        end_with_record_failure(framer, input_name);
}
