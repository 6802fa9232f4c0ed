// The record framer: fixed-length and RDW records to lines and back, driven
// in chunks of every size, against a plain model of the same conversions.
#include "code_pages.h"
#include "records.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Takes its vector by value and translates that copy in place with the current code tables, so the
// caller's bytes stay as they were; the size is cast to 32 bits, which every input here fits.
bytes translated(bytes data, translation_mode mode)
{
    translate_buffer(data.data(), static_cast<std::uint32_t>(data.size()), mode);
    return data;
}

// Copies the characters one for one, without a terminating zero, so ascii("") is an empty vector.
bytes ascii(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

// Goes through the tables in effect at the call, so input built before select_code_tables changes
// them keeps the standard translation.
bytes ebcdic(const std::string& text)
{
    return translated(ascii(text), ASCII_TO_EBCDIC);
}

// Left is taken by value, so chains such as rdw(5) + ebcdic("A") + rdw(4) build one new vector and
// leave their operands alone.
bytes operator+(bytes left, const bytes& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

bytes& operator+=(bytes& left, const bytes& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Builds a four-byte record descriptor word: the length big-endian in the first two bytes, then
// two zero reserved bytes; rdw(300) gives 0x01, 0x2C, 0, 0. Only the low 16 bits of length reach
// the result.
bytes rdw(std::uint32_t length)
{
    return {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length & 0xFF), 0,
            0};
}

// Fields in order: format, record length, keep_blanks; RDW formats take a record length of 0, as
// in variable below.
record_settings fixed(std::uint32_t length, bool keep_blanks = false)
{
    return {FIXED_RECORDS, length, keep_blanks};
}

record_settings variable(record_format format = RDW_RECORDS, bool keep_blanks = false)
{
    return {format, 0, keep_blanks};
}

// What one run yields: the bytes written, the failure kind, where it happened, how many records
// hold a byte that reads as a line end, and the 1-based number of the first of them (0 when there
// is none).
struct framed {
    bytes output;
    record_failure failure;
    std::uint64_t position;
    std::uint64_t line_end_records;
    std::uint64_t first_line_end_record;
};

// The run's input and output, in memory: reads hand over the input a block
// at a time, writes append to the output.
struct memory_files {
    const bytes* input;
    std::size_t taken;
    bytes output;
};
// Shared by read_memory and write_memory and reset before every run, so only one run can use it at
// a time.
memory_files files;

block_transfer read_memory(HANDLE, void* buffer, DWORD count)
{
    // Hands out at most count bytes from where the last read stopped; at the end of the input got
    // is 0, which is how the run learns the input has ended.
    DWORD got = static_cast<DWORD>(std::min<std::size_t>(count, files.input->size() - files.taken));
    if (got != 0)
        std::memcpy(buffer, files.input->data() + files.taken, got);
    files.taken += got;
    return {got, false};
}

block_transfer write_memory(HANDLE, const void* buffer, DWORD count)
{
    const unsigned char* data = static_cast<const unsigned char*>(buffer);
    // Appends every byte it is given and reports the whole count as written, so no write is ever
    // short.
    files.output.insert(files.output.end(), data, data + count);
    return {count, false};
}

// Runs the run's record loop over input read in blocks of chunk_size bytes,
// with a staging buffer of staging_size (the least it can work with when 0).
framed frame(const record_settings& settings, translation_mode mode, const bytes& input,
             std::size_t chunk_size = 1 << 20, std::uint32_t staging_size = 0, bool crlf = false)
{
    // A staging size of 0 selects the smallest size the framer accepts for these settings and this
    // direction, which makes it take one record per call.
    if (staging_size == 0)
        staging_size = least_record_staging(settings, mode);
    bytes staging(staging_size), assembly(record_assembly_size(settings));
    record_framer framer;
    // The framer is given the staging and assembly buffers here; both are locals that stay alive
    // until frame_input below returns.
    begin_records(framer, settings, mode, crlf, staging.data(), staging_size, assembly.data());
    // Every read fills at most block_size bytes, so chunk_size decides where the input is cut
    // between reads; a chunk of 1 puts a cut between every two bytes.
    bytes block(chunk_size);
    run_state run;
    run.work_buffer = block.data();
    run.block_size = static_cast<std::uint32_t>(chunk_size);
    run.read = read_memory;
    run.write = write_memory;
    // Point the in-memory files at this input, with nothing read and nothing written yet.
    files = {&input, 0, {}};
    // The first block is read here and handed in; frame_input reads the rest itself through
    // run.read.
    frame_input(run, framer, read_input(run, run.work_buffer, run.block_size));
    // The loop reads on to the end of the input, unless the records fail.
    EXPECT_TRUE(run.input_ended || framer.failure != RECORDS_OK);
    EXPECT_FALSE(run.input_read_failed);
    // The output is moved out of the shared files, which the next run resets anyway.
    return {std::move(files.output), framer.failure, framer.failure_position,
            framer.line_end_records, framer.first_line_end_record};
}

// The model: the same conversions on the whole input at once, one record or
// line at a time, with the line end and the padding added after translation.
bytes model_line(const unsigned char* data, std::size_t count, bool keep_blanks)
{
    // Trailing 0x40 bytes, the EBCDIC blank, are cut unless keep_blanks is set; blanks in front or
    // inside stay. For example "DE   " becomes "DE".
    if (!keep_blanks)
        while (count > 0 && data[count - 1] == 0x40)
            --count;
    // The LF is appended after translation, so it is the same byte whatever the tables map.
    return translated(bytes(data, data + count), EBCDIC_TO_ASCII) + bytes{'\n'};
}

bytes model_fixed_to_lines(const bytes& input, std::size_t length, bool keep_blanks)
{
    bytes lines;
    // Each slice is length bytes, except a short last one: 8 bytes at length 5 give records of 5
    // and 3.
    for (std::size_t start = 0; start < input.size(); start += length)
        lines +=
            model_line(input.data() + start, std::min(length, input.size() - start), keep_blanks);
    return lines;
}

bytes model_rdw_to_lines(const bytes& input, bool data_length)
{
    bytes lines;
    for (std::size_t start = 0; start < input.size();) {
        // The length is the first two bytes, big-endian. When data_length is false it counts the
        // four-byte RDW too, so rdw(7) carries 3 data bytes and the next RDW starts 7 bytes on.
        std::size_t length = input[start] << 8 | input[start + 1];
        std::size_t data = data_length ? length : length - 4;
        // Blanks are always trimmed here, so this model only fits runs without keep_blanks.
        lines += model_line(input.data() + start + 4, data, false);
        start += 4 + data;
    }
    return lines;
}

std::vector<bytes> model_lines(const bytes& input)
{
    std::vector<bytes> lines;
    for (std::size_t start = 0; start < input.size();) {
        // A line runs to the next LF; a CR is removed only when it stands right before that LF, so
        // a last piece with no LF keeps its CR: "AB\r" stays one line "AB\r".
        auto end = std::find(input.begin() + start, input.end(), '\n');
        bytes line(input.begin() + start, end);
        if (end != input.end() && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        // At the end of the input, end - begin equals the size, so start passes the size and the
        // loop stops; an input ending in LF therefore gives no extra empty line.
        start = end - input.begin() + 1;
    }
    return lines;
}

bytes model_lines_to_records(const bytes& input, const record_settings& settings)
{
    bytes records;
    for (const bytes& line : model_lines(input)) {
        bytes data = translated(line, ASCII_TO_EBCDIC);
        // Fixed records are padded after translation with raw 0x40 bytes up to record_length; each
        // line must be no longer than the record length, or the pad count wraps around.
        if (settings.format == FIXED_RECORDS)
            records += data + bytes(settings.record_length - line.size(), 0x40);
        else
            records += rdw(static_cast<std::uint32_t>(line.size()) +
                           (settings.format == RDW_RECORDS ? 4 : 0)) +
                       data;
    }
    return records;
}

// Text with blanks inside and at the ends, in lines of the given lengths.
std::string text_of(std::size_t length, std::mt19937& random)
{
    // Blanks come up often and at both ends of the text, so trimming and keep_blanks both get
    // exercised.
    static const char alphabet[] = "ABCDEFGHIJ KLMNOPQRST   0123456789.,-  ";
    std::string text(length, ' ');
    for (char& c : text)
        c = alphabet[random() % (sizeof alphabet - 1)];
    return text;
}

// Fixed records: every record length against every chunk edge a small
// buffer reaches, a short last record included.
bytes fixed_input(std::uint32_t length, std::size_t records, std::mt19937& random)
{
    // Adds half a record at the end: length 5 and 6 records give 32 bytes, the last record 2 bytes
    // long; at length 1 the half is 0 and every record is whole.
    return ebcdic(text_of(length * records + length / 2, random));
}

// RDW records of every data length from 0 to longest, in a shuffled order.
bytes rdw_input(std::size_t longest, bool data_length, std::mt19937& random)
{
    // Every data length from 0 to longest appears exactly once; the shuffle puts long and short
    // records next to each other.
    std::vector<std::size_t> lengths(longest + 1);
    for (std::size_t i = 0; i < lengths.size(); ++i)
        lengths[i] = i;
    std::shuffle(lengths.begin(), lengths.end(), random);
    bytes input;
    for (std::size_t length : lengths)
        input += rdw(static_cast<std::uint32_t>(length + (data_length ? 0 : 4))) +
                 ebcdic(text_of(length, random));
    return input;
}

bytes lines_input(std::size_t longest, std::mt19937& random, bool crlf_some)
{
    bytes input;
    for (std::size_t length = 0; length <= longest; ++length) {
        std::size_t size = (length * 7) % (longest + 1);
        // With crlf_some, every third line ends in CR LF and the rest in LF alone.
        input += ascii(text_of(size, random)) + ascii(crlf_some && length % 3 == 0 ? "\r\n" : "\n");
    }
    return input + ascii(text_of(longest / 2, random)); // no line end at the end
}

TEST(RecordsToLines, Cases)
{
    struct line_case {
        const char* what;
        record_settings settings;
        bytes input;
        bytes expected;
        bool crlf;
    };
    const line_case cases[] = {
        {"trailing blanks go", fixed(5), ebcdic("ABC  DE   "), ascii("ABC\nDE\n"), false},
        {"blanks inside and in front stay", fixed(6), ebcdic(" A  B "), ascii(" A  B\n"), false},
        {"--keep-blanks", fixed(5, true), ebcdic("ABC  DE   "), ascii("ABC  \nDE   \n"), false},
        {"an all-blank record", fixed(3), ebcdic("   X  "), ascii("\nX\n"), false},
        {"a short last record", fixed(5), ebcdic("ABCDEFG "), ascii("ABCDE\nFG\n"), false},
        {"CR LF", fixed(2), ebcdic("A B "), ascii("A\r\nB\r\n"), true},
        {"an empty input", fixed(80), {}, {}, false},
        {"records of one byte", fixed(1), ebcdic("A B"), ascii("A\n\nB\n"), false},
        {"RDW counts itself", variable(), rdw(7) + ebcdic("ABC") + rdw(6) + ebcdic("D "),
         ascii("ABC\nD\n"), false},
        {"RDW, an empty record", variable(), rdw(4) + rdw(5) + ebcdic("A"), ascii("\nA\n"), false},
        {"RDW counts the data", variable(DATA_LENGTH_RDW_RECORDS),
         rdw(3) + ebcdic("ABC") + rdw(0) + rdw(2) + ebcdic("D "), ascii("ABC\n\nD\n"), false},
        {"RDW, --keep-blanks", variable(RDW_RECORDS, true), rdw(6) + ebcdic("D "), ascii("D \n"),
         false},
        {"RDW, CR LF", variable(), rdw(5) + ebcdic("A"), ascii("A\r\n"), true},
    };
    for (const line_case& c : cases) {
        // One 1 MiB chunk holds each whole input, so these cases check the conversions, not the
        // chunk edges.
        framed result = frame(c.settings, EBCDIC_TO_ASCII, c.input, 1 << 20, 0, c.crlf);
        EXPECT_EQ(result.failure, RECORDS_OK) << c.what;
        EXPECT_EQ(result.output, c.expected) << c.what;
    }
}

// A record whose data holds the byte that becomes LF, or ends in the byte
// that becomes CR (LF line ends only: a CR LF reader keeps the data's CR),
// gives a line that does not come back as that record: the framer counts
// such records and names the first, at every chunk size.
TEST(RecordsToLines, DataThatReadsAsALineEnd)
{
    // 0x25 is the EBCDIC byte the tables make LF, 0x15 is NL, 0x0D is CR, 0xC1 is a letter and
    // 0x40 the blank.
    const unsigned char lf = 0x25, nl = 0x15, cr = 0x0D, a = 0xC1, blank = 0x40;
    struct line_end_case {
        const char* what;
        record_settings settings;
        bytes input;
        bool nl_is_lf;
        bool crlf;
        std::uint64_t count;
        std::uint64_t first;
    };
    // In the first case the first record holds LF and the second ends in CR, giving 2 and 1. In
    // the --nl case the records are {a, lf}, {a, nl} and {nl, a}: only the NL records count, so 2
    // and first 2.
    const line_end_case cases[] = {
        {"LF inside, CR at the end",
         fixed(4, true),
         {a, lf, a, blank, a, a, a, cr},
         false,
         false,
         2,
         1},
        {"a CR before trimmed blanks ends the line", fixed(4),
         ebcdic("ABCD") + bytes{a, cr, blank, blank}, false, false, 1, 2},
        {"with --keep-blanks the blanks follow the CR",
         fixed(4, true),
         {a, cr, blank, blank},
         false,
         false,
         0,
         0},
        {"a CR inside is data", fixed(3), {cr, a, a}, false, false, 0, 0},
        {"CR LF line ends keep the data's CR", fixed(2), {a, cr, a, lf}, false, true, 1, 2},
        {"with --nl, NL is the line end", fixed(2), {a, lf, a, nl, nl, a}, true, false, 2, 2},
        {"RDW records", variable(),
         rdw(5) + ebcdic("A") + rdw(6) + bytes{lf, a} + rdw(5) + bytes{cr}, false, false, 2, 2},
        {"RDW records counting the data", variable(DATA_LENGTH_RDW_RECORDS),
         rdw(1) + bytes{lf} + rdw(0), false, false, 1, 1},
        {"plain text", fixed(5), ebcdic("ABCDEFGHIJ"), false, false, 0, 0},
    };
    for (const line_end_case& c : cases) {
        use_code_page(nullptr, c.nl_is_lf);
        // Chunks of 1 and 3 split records and RDWs across reads, and the count and first record
        // must not change with that.
        for (std::size_t chunk : {1, 3, 1 << 20}) {
            framed result = frame(c.settings, EBCDIC_TO_ASCII, c.input, chunk, 0, c.crlf);
            EXPECT_EQ(result.failure, RECORDS_OK) << c.what;
            EXPECT_EQ(result.line_end_records, c.count) << c.what << ", chunks of " << chunk;
            EXPECT_EQ(result.first_line_end_record, c.first) << c.what;
        }
    }
    use_code_page(nullptr, false);
}

// Many records, the LF byte in some of them at any place, in the RDWs of
// others (a length of 37 is 0x25), and gaps without one: the count and the
// first such record against the records counted one by one, in chunks of
// several sizes.
TEST(RecordsToLines, LineEndBytesAmongManyRecords)
{
    const unsigned char lf = 0x25, cr = 0x0D;
    // A fixed seed gives the same records on every run, so failures can be reproduced.
    std::mt19937 random(6);
    bytes input;
    std::uint64_t count = 0, first = 0, records = 0;
    for (int r = 0; r < 3000; ++r) {
        // Every fifth record has 33 data bytes, so its RDW reads 0x00 0x25 and holds the LF byte;
        // that byte is not data and must not be counted.
        const std::size_t length = r % 5 == 0 ? 33 : random() % 60; // 33 + 4 = 0x25
        bytes data = ebcdic(text_of(length, random));
        // About one nonempty record in nine has one byte overwritten, one time in four with CR and
        // otherwise with LF.
        if (length > 0 && random() % 9 == 0)
            data[random() % length] = random() % 4 == 0 ? cr : lf;
        input += rdw(static_cast<std::uint32_t>(length + 4)) + data;
        // Mirrors the framer's rule: trim trailing blanks, then the record counts if LF is in what
        // is left or what is left ends in CR. A CR followed by kept data is not counted.
        std::size_t kept = length;
        while (kept > 0 && data[kept - 1] == 0x40)
            --kept;
        ++records;
        const bool holds = std::find(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept),
                                     lf) != data.begin() + static_cast<std::ptrdiff_t>(kept) ||
                           (kept > 0 && data[kept - 1] == cr);
        // first takes the 1-based number of the first counted record, set only when count goes
        // from 0 to 1.
        if (holds && count++ == 0)
            first = records;
    }
    // Checks that the seed gives enough counted records for the comparison to mean something.
    ASSERT_GT(count, 100u);
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        framed result = frame(variable(), EBCDIC_TO_ASCII, input, chunk);
        EXPECT_EQ(result.failure, RECORDS_OK);
        EXPECT_EQ(result.output, model_rdw_to_lines(input, false)) << "chunks of " << chunk;
        EXPECT_EQ(result.line_end_records, count) << "chunks of " << chunk;
        EXPECT_EQ(result.first_line_end_record, first) << "chunks of " << chunk;
    }
}

// One record among many reads as a line end, at the edges of the batches in
// which whole records are translated (256 of them) and away from them: it is
// counted once and named by its number.
TEST(RecordsToLines, OneLineEndRecordAtBatchEdges)
{
    const unsigned char lf = 0x25, cr = 0x0D, a = 0xC1;
    const std::size_t records = 1000, length = 40;
    // Numbers at both sides of the 256-record batch edges, the first and last records, and one in
    // between.
    for (const std::size_t number : {1, 2, 255, 256, 257, 512, 513, 700, 1000}) {
        for (const bool ends_in_cr : {false, true}) {
            bytes fixed_input, rdw_input;
            for (std::size_t r = 1; r <= records; ++r) {
                bytes data(length, a);
                if (r == number)
                    data[ends_in_cr ? length - 1 : r % length] = ends_in_cr ? cr : lf;
                fixed_input += data;
                rdw_input += rdw(static_cast<std::uint32_t>(length + 4)) + data;
            }
            for (const auto& [settings, input] :
                 {std::pair{fixed(length), fixed_input}, std::pair{variable(), rdw_input}}) {
                // A staging size of 256 KiB holds many 40-byte records at once, so the framer
                // works through full batches rather than one record per call.
                framed result = frame(settings, EBCDIC_TO_ASCII, input, 1 << 20, 1 << 18);
                const std::string what =
                    std::string(ends_in_cr ? "CR" : "LF") + " in record " + std::to_string(number);
                EXPECT_EQ(result.failure, RECORDS_OK) << what;
                EXPECT_EQ(result.line_end_records, 1u) << what;
                EXPECT_EQ(result.first_line_end_record, number) << what;
            }
        }
    }
}

TEST(LinesToRecords, Cases)
{
    struct record_case {
        const char* what;
        record_settings settings;
        std::string input;
        bytes expected;
    };
    const record_case cases[] = {
        {"padded with EBCDIC blanks", fixed(4), "AB\nC\n", ebcdic("AB  C   ")},
        {"CR LF and LF", fixed(3), "AB\r\nC\n", ebcdic("AB C  ")},
        {"an empty line", fixed(2), "\nA\n", ebcdic("  A ")},
        {"a last line without a line end", fixed(3), "A\nB", ebcdic("A  B  ")},
        {"a line of exactly the length", fixed(3), "ABC\r\n", ebcdic("ABC")},
        {"a CR at the very end is data", fixed(3), "AB\r", ebcdic("AB\r")},
        {"a lone CR inside is data", fixed(3), "A\rB\n", ebcdic("A\rB")},
        {"an empty input", fixed(80), "", {}},
        {"trailing blanks of a line stay", fixed(4), "A \n", ebcdic("A   ")},
        {"RDW counts itself", variable(), "AB\n\nC",
         rdw(6) + ebcdic("AB") + rdw(4) + rdw(5) + ebcdic("C")},
        {"RDW counts the data", variable(DATA_LENGTH_RDW_RECORDS), "AB\r\n\nC",
         rdw(2) + ebcdic("AB") + rdw(0) + rdw(1) + ebcdic("C")},
    };
    for (const record_case& c : cases) {
        // The input is split into lines before translation, so CR and LF bytes are found in the
        // ASCII text.
        framed result = frame(c.settings, ASCII_TO_EBCDIC, ascii(c.input));
        EXPECT_EQ(result.failure, RECORDS_OK) << c.what;
        EXPECT_EQ(result.output, c.expected) << c.what;
    }
}

TEST(Records, FailuresKeepTheRecordsBeforeThem)
{
    struct failure_case {
        const char* what;
        record_settings settings;
        translation_mode mode;
        bytes input;
        record_failure failure;
        std::uint64_t position;
        bytes written;
    };
    // Reading RDWs, the first line is written once the second RDW is read
    // sound; after that every record read is written before a fault.
    const bytes record = rdw(6) + ebcdic("AB");
    const bytes records = record + rdw(6) + ebcdic("CD");
    // For LINE_TOO_LONG the position is the 1-based line number; for RDW faults it is the byte
    // offset of the bad RDW. For example, rdw(2) + "AB" ends at 6, where the data-length RDW cut
    // off fails.
    const failure_case cases[] = {
        {"a line longer than the record", fixed(3), ASCII_TO_EBCDIC, ascii("ABC\nABCD\nA\n"),
         LINE_TOO_LONG, 2, ebcdic("ABC")},
        {"a CR at the end makes it longer", fixed(3), ASCII_TO_EBCDIC, ascii("A\nABC\r"),
         LINE_TOO_LONG, 2, ebcdic("A  ")},
        {"the first line", fixed(1), ASCII_TO_EBCDIC, ascii("AB"), LINE_TOO_LONG, 1, {}},
        {"RDW length under 4", variable(), EBCDIC_TO_ASCII, records + rdw(3) + record,
         RDW_LENGTH_TOO_SMALL, 12, ascii("AB\nCD\n")},
        {"RDW length 0", variable(), EBCDIC_TO_ASCII, rdw(0), RDW_LENGTH_TOO_SMALL, 0, {}},
        {"RDW reserved bytes", variable(), EBCDIC_TO_ASCII,
         records + bytes{0, 6, 0, 1} + ebcdic("AB"), RDW_RESERVED_NOT_ZERO, 12, ascii("AB\nCD\n")},
        {"RDW cut off", variable(), EBCDIC_TO_ASCII, records + bytes{0, 6}, RDW_PAST_END, 12,
         ascii("AB\nCD\n")},
        {"record cut off", variable(), EBCDIC_TO_ASCII, records + rdw(7) + ebcdic("AB"),
         RDW_PAST_END, 12, ascii("AB\nCD\n")},
        {"data-length RDW cut off", variable(DATA_LENGTH_RDW_RECORDS), EBCDIC_TO_ASCII,
         rdw(2) + ebcdic("AB") + rdw(1), RDW_PAST_END, 6, ascii("AB\n")},
    };
    // Staging of the least size takes one record per call, the run's size many.
    for (const failure_case& c : cases)
        for (std::uint32_t staging : {0u, record_staging_size(c.settings)})
            for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
                framed result = frame(c.settings, c.mode, c.input, chunk, staging);
                const std::string where = std::string(c.what) + ", chunks of " +
                                          std::to_string(chunk) + ", staging " +
                                          std::to_string(staging);
                EXPECT_EQ(result.failure, c.failure) << where;
                EXPECT_EQ(result.position, c.position) << where;
                EXPECT_EQ(result.output, c.written) << where;
            }
}

TEST(Records, LinesTooLongForAnRdw)
{
    for (record_format format : {RDW_RECORDS, DATA_LENGTH_RDW_RECORDS}) {
        // The length field has 16 bits, so an RDW that counts itself leaves 65535 - 4 = 65531 data
        // bytes, and one counting only data leaves 65535.
        const std::size_t longest = format == RDW_RECORDS ? 65531 : 65535;
        bytes fits = bytes(longest, 'A') + bytes{'\r', '\n'};
        // 4096-byte reads make the longest line span many reads before its line end is found.
        framed result = frame(variable(format), ASCII_TO_EBCDIC, fits, 4096);
        EXPECT_EQ(result.failure, RECORDS_OK) << format;
        EXPECT_EQ(result.output, model_lines_to_records(fits, variable(format))) << format;

        result = frame(variable(format), ASCII_TO_EBCDIC, fits + bytes(longest + 1, 'B'), 4096);
        EXPECT_EQ(result.failure, LINE_TOO_LONG) << format;
        EXPECT_EQ(result.position, 2u) << format;
    }
}

// A file whose RDWs count the other way fails at its second RDW.
TEST(Records, RdwFormsDoNotMix)
{
    std::mt19937 random(7);
    // first is 21 characters and second 31, each ending in a letter.
    const std::string first = text_of(20, random) + "X", second = text_of(30, random) + "Y";
    // Read as counting only data, rdw(25) takes 21 text bytes plus the whole next RDW, so the next
    // word is read at 4 + 25 = 29 and falls in the second text, whose bytes are not zero.
    const bytes counts_itself = rdw(25) + ebcdic(first) + rdw(35) + ebcdic(second);
    // Read as counting itself, rdw(21) takes only 17 data bytes, so the next word is read at 21,
    // the last four text bytes of the first record.
    const bytes counts_data = rdw(21) + ebcdic(first) + rdw(31) + ebcdic(second);

    // The first line, 4 bytes too long or too short, is not written.
    for (std::uint32_t staging : {0u, record_staging_size(variable())}) {
        framed result =
            frame(variable(DATA_LENGTH_RDW_RECORDS), EBCDIC_TO_ASCII, counts_itself, 7, staging);
        EXPECT_EQ(result.failure, RDW_RESERVED_NOT_ZERO);
        EXPECT_EQ(result.position, 4u + 25);
        EXPECT_EQ(result.output, bytes{});

        result = frame(variable(RDW_RECORDS), EBCDIC_TO_ASCII, counts_data, 7, staging);
        EXPECT_EQ(result.failure, RDW_RESERVED_NOT_ZERO);
        EXPECT_EQ(result.position, 21u);
        EXPECT_EQ(result.output, bytes{});
    }
    // Where an empty record follows, the first length that counts itself,
    // read as counting the data, takes in exactly that empty record's RDW and
    // lands on a true RDW: the failure comes one record later, after two
    // lines 4 bytes too long.
    const bytes second_record = rdw(35) + ebcdic(second);
    framed result = frame(variable(DATA_LENGTH_RDW_RECORDS), EBCDIC_TO_ASCII,
                          rdw(25) + ebcdic(first) + rdw(4) + second_record + second_record);
    EXPECT_EQ(result.failure, RDW_RESERVED_NOT_ZERO);
    EXPECT_EQ(result.position, 25u + 4 + 35 + 4);
    EXPECT_EQ(result.output.size(), (first.size() + 4 + 1) + (second.size() + 4 + 1));
}

TEST(Records, FixedRecordsAtEveryChunkEdge)
{
    std::mt19937 random(1);
    // Every length from 1 to 40, then common record sizes and lengths on both sides of 256.
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t length = 1; length <= 40; ++length)
        lengths.push_back(length);
    for (std::uint32_t length : {80u, 133u, 255u, 256u, 257u})
        lengths.push_back(length);
    for (std::uint32_t length : lengths) {
        const bytes input = fixed_input(length, 6, random);
        for (bool keep_blanks : {false, true}) {
            const bytes expected = model_fixed_to_lines(input, length, keep_blanks);
            // Chunks grow by 1 up to 70, then by 17, up to twice the record length plus 3: at
            // length 40 that is every size from 1 to 70, which already passes the limit of 83.
            for (std::size_t chunk = 1; chunk <= 2 * length + 3; chunk += chunk < 70 ? 1 : 17) {
                framed result = frame(fixed(length, keep_blanks), EBCDIC_TO_ASCII, input, chunk);
                ASSERT_EQ(result.output, expected)
                    << "length " << length << ", chunks of " << chunk;
            }
        }
        // The lines are no longer than the record length, so every one of them fits a record.
        const bytes lines = lines_input(length, random, true);
        const bytes expected = model_lines_to_records(lines, fixed(length));
        for (std::size_t chunk = 1; chunk <= 2 * length + 3; chunk += chunk < 70 ? 1 : 17) {
            framed result = frame(fixed(length), ASCII_TO_EBCDIC, lines, chunk);
            ASSERT_EQ(result.failure, RECORDS_OK);
            ASSERT_EQ(result.output, expected) << "length " << length << ", chunks of " << chunk;
        }
    }
}

TEST(Records, RdwRecordsAtEveryChunkEdge)
{
    std::mt19937 random(2);
    for (bool data_length : {false, true}) {
        const record_settings settings =
            variable(data_length ? DATA_LENGTH_RDW_RECORDS : RDW_RECORDS);
        // Lengths up to 300 give RDWs with every low byte value.
        const bytes input = rdw_input(300, data_length, random);
        const bytes expected = model_rdw_to_lines(input, data_length);
        const bytes lines = lines_input(300, random, true);
        const bytes records = model_lines_to_records(lines, settings);
        // Chunks of 1 to 40 bytes cut the RDWs and records at every offset.
        for (std::size_t chunk = 1; chunk <= 40; ++chunk) {
            framed result = frame(settings, EBCDIC_TO_ASCII, input, chunk);
            ASSERT_EQ(result.failure, RECORDS_OK);
            ASSERT_EQ(result.output, expected) << "chunks of " << chunk;
            result = frame(settings, ASCII_TO_EBCDIC, lines, chunk);
            ASSERT_EQ(result.failure, RECORDS_OK);
            ASSERT_EQ(result.output, records) << "chunks of " << chunk;
        }
    }
}

// Line ends, padding and RDWs come out as they are whatever the tables: with
// tables that make every byte a Z, the output has Zs for the data and those
// bytes exactly where the model puts them.
TEST(Records, CodesWithoutSourceBytes)
{
    std::mt19937 random(5);
    const bytes records = fixed_input(13, 50, random);
    const bytes rdw_records = rdw_input(300, false, random);
    const bytes lines = lines_input(13, random, true);
    // A table that maps every byte to 'Z'.
    unsigned char all_z[256];
    std::fill(std::begin(all_z), std::end(all_z), 'Z');
    struct source_case {
        record_settings settings;
        translation_mode mode;
        const bytes& input;
    };
    const source_case cases[] = {
        {fixed(13), EBCDIC_TO_ASCII, records},
        {variable(), EBCDIC_TO_ASCII, rdw_records},
        {fixed(13), ASCII_TO_EBCDIC, lines},
        {variable(), ASCII_TO_EBCDIC, lines},
    };
    for (const source_case& c : cases) {
        // Both the framer and the model translate through the Z tables, so data comes out as Z
        // while line ends, padding and RDWs must come out unchanged.
        select_code_tables(all_z, all_z);
        const bytes expected =
            c.mode == EBCDIC_TO_ASCII
                ? (c.settings.format == FIXED_RECORDS ? model_fixed_to_lines(c.input, 13, false)
                                                      : model_rdw_to_lines(c.input, false))
                : model_lines_to_records(c.input, c.settings);
        std::vector<framed> results;
        for (std::size_t chunk : {1, 5, 64, 100000})
            results.push_back(frame(c.settings, c.mode, c.input, chunk));
        // The standard tables are restored before any assertion, so a failing ASSERT cannot leave
        // the Z tables in place for later tests.
        select_code_tables(ebcdic_to_ascii_table, ascii_to_ebcdic_table);
        // Checks that the model really translated through the Z tables; all inputs were built
        // earlier, with the standard tables.
        ASSERT_NE(std::count(expected.begin(), expected.end(), 'Z'), 0);
        for (const framed& result : results) {
            EXPECT_EQ(result.failure, RECORDS_OK);
            EXPECT_EQ(result.output, expected) << c.settings.format << " " << c.mode;
        }
    }
}

// Many records through the run's own buffer sizes.
TEST(Records, LargeInputs)
{
    std::mt19937 random(3);
    const record_settings settings[] = {fixed(80), fixed(133), variable()};
    for (const record_settings& s : settings) {
        bytes input = s.format == FIXED_RECORDS ? fixed_input(s.record_length, 40000, random)
                                                : rdw_input(2000, false, random);
        // Doubling repeats whole records, so the RDW input stays well formed and reaches at least
        // 6 MiB.
        while (s.format != FIXED_RECORDS && input.size() < (6u << 20))
            input += bytes(input);
        const bytes expected = s.format == FIXED_RECORDS
                                   ? model_fixed_to_lines(input, s.record_length, false)
                                   : model_rdw_to_lines(input, false);
        // 61440-byte reads and the run's own staging size.
        framed result = frame(s, EBCDIC_TO_ASCII, input, 61440, record_staging_size(s));
        ASSERT_EQ(result.failure, RECORDS_OK);
        ASSERT_EQ(result.output, expected) << s.format;
    }
}

// While more follows, the record loop writes whole pages of 4096 bytes, the
// rest written with the next; the writes at the end take what is left. The
// output is the same, in every direction.
std::vector<DWORD> write_sizes;

// Records each write's size, then hands the bytes on to write_memory.
block_transfer write_and_count(HANDLE handle, const void* buffer, DWORD count)
{
    write_sizes.push_back(count);
    return write_memory(handle, buffer, count);
}

TEST(Records, WritesWholePagesWhileMoreFollows)
{
    std::mt19937 random(5);
    const bytes records = fixed_input(80, 20000, random);
    const bytes lines = model_fixed_to_lines(records, 80, false);
    // Two shuffled series of records from 0 to 3000 data bytes.
    const bytes rdws = rdw_input(3000, false, random) + rdw_input(3000, false, random);
    struct case_input {
        record_settings settings;
        translation_mode mode;
        const bytes* input;
        bytes expected;
    };
    const case_input cases[] = {
        {fixed(80), EBCDIC_TO_ASCII, &records, lines},
        {fixed(80), ASCII_TO_EBCDIC, &lines, model_lines_to_records(lines, fixed(80))},
        {variable(), EBCDIC_TO_ASCII, &rdws, model_rdw_to_lines(rdws, false)},
    };
    for (const case_input& c : cases) {
        bytes staging(record_staging_size(c.settings)), assembly(record_assembly_size(c.settings)),
            block(65536);
        record_framer framer;
        begin_records(framer, c.settings, c.mode, false, staging.data(),
                      static_cast<std::uint32_t>(staging.size()), assembly.data());
        run_state run;
        run.work_buffer = block.data();
        run.block_size = static_cast<std::uint32_t>(block.size());
        run.read = read_memory;
        run.write = write_and_count;
        files = {c.input, 0, {}};
        write_sizes.clear();
        frame_input(run, framer, read_input(run, run.work_buffer, run.block_size));
        ASSERT_EQ(framer.failure, RECORDS_OK);
        ASSERT_EQ(files.output, c.expected);
        // More than two writes, so the pages checked in the loop below are not empty.
        ASSERT_GT(write_sizes.size(), 2u);
        // The end writes what is staged, then the last record or line.
        for (std::size_t i = 0; i + 2 < write_sizes.size(); ++i)
            ASSERT_EQ(write_sizes[i] % 4096, 0u) << "write " << i << " of " << write_sizes.size();
    }
}

TEST(Records, RoundTrips)
{
    std::mt19937 random(4);
    for (std::uint32_t length : {1u, 7u, 80u, 133u, 32760u}) {
        const bytes records = fixed_input(length, 20, random);
        // Drops the short last record, which would come back padded to full length; at length 1,
        // length / 2 is 0 and nothing is dropped.
        const bytes whole(records.begin(), records.end() - length / 2); // no short record
        // keep_blanks going out keeps each line at full record length, so no padding is added on
        // the way back.
        framed lines = frame(fixed(length, true), EBCDIC_TO_ASCII, whole, 1000);
        // 999-byte reads against 1000-byte ones put the read cuts at different places in each
        // direction.
        framed back = frame(fixed(length), ASCII_TO_EBCDIC, lines.output, 999);
        EXPECT_EQ(back.output, whole) << "length " << length;
    }
    for (bool data_length : {false, true}) {
        const record_settings settings =
            variable(data_length ? DATA_LENGTH_RDW_RECORDS : RDW_RECORDS);
        bytes records;
        // 32756 data bytes make an RDW of 32760 when it counts itself.
        for (std::size_t length : {0, 1, 79, 200, 5000, 32756}) {
            std::string text = text_of(length, random);
            if (!text.empty())
                text.back() = 'Z'; // no trailing blank
            records +=
                rdw(static_cast<std::uint32_t>(length + (data_length ? 0 : 4))) + ebcdic(text);
        }
        framed lines = frame(settings, EBCDIC_TO_ASCII, records, 1000);
        framed back = frame(settings, ASCII_TO_EBCDIC, lines.output, 999);
        EXPECT_EQ(back.output, records) << "data length " << data_length;
    }
}

} // namespace

namespace {

void* no_memory(std::size_t)
{
    // Fails every request, so allocation of the record buffers cannot succeed.
    return nullptr;
}

TEST(RecordBuffers, ShortMemoryEndsWithStatus6)
{
    // The death test runs the statement in a child process, so the parent still holds its
    // allocator and restores it at the end.
    void* (*saved)(std::size_t) = work_buffer_allocator;
    work_buffer_allocator = no_memory;
    run_state run;
    // The process must end with status 6 and print the message about the record buffers.
    EXPECT_EXIT({ allocate_record_buffers(run, fixed(80)); }, ::testing::ExitedWithCode(6),
                "\nnot enough memory for the record buffers\n");
    work_buffer_allocator = saved;
}

} // namespace
