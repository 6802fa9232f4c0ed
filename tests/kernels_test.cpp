// Every kernel this CPU can run against the scalar reference, and the
// library's own choice against the CPU's features.
#include "Generic7.h"
#include "kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The kernel the library picks by itself, read before any test forces one.
// Every test that forces a kernel puts this one back, so that the tests of
// the other files run what the program runs.
const std::string library_choice = active_kernel_name();

void restore_library_choice()
{
    use_kernel(library_choice.c_str());
}

std::vector<std::string> runnable_kernels()
{
    std::vector<std::string> names;
    for (int i = 0; kernel_name(i) != nullptr; ++i)
        if (use_kernel(kernel_name(i)))
            names.push_back(kernel_name(i));
    restore_library_choice();
    return names;
}

// What this CPU and its OS can run, asked through the compiler's own CPU
// check rather than the library's.
std::string kernel_for_this_cpu()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("lzcnt"))
        return "avx512vbmi";
    if (popcnt && __builtin_cpu_supports("avx2"))
        return "avx2";
    return "scalar";
#elif defined(__aarch64__)
    return "neon"; // every 64-bit ARM CPU has it
#else
    return "scalar";
#endif
}

// After every test of the binary, whichever file it is in, the library's
// choice is active again: a test that forced a kernel and left it would make
// the tests after it run that kernel instead.
class LibraryChoiceCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        EXPECT_EQ(active_kernel_name(), library_choice) << "a forced kernel was left active";
    }
};

const bool library_choice_checked = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LibraryChoiceCheck);
    return true;
}();

class Kernel : public ::testing::TestWithParam<std::string> {
  protected:
    // The built-in tables, whatever a test before this one selected.
    void SetUp() override
    {
        select_code_tables(ebcdic_to_ascii_table, ascii_to_ebcdic_table);
        ASSERT_TRUE(use_kernel(GetParam().c_str()));
    }
    void TearDown() override { restore_library_choice(); }
};

const unsigned char* const tables[] = {ebcdic_to_ascii_table, ascii_to_ebcdic_table};
const translation_mode modes[] = {EBCDIC_TO_ASCII, ASCII_TO_EBCDIC};

// Every length 0..300 at every start 0..63, in a buffer that ends exactly
// where the bytes end, so that AddressSanitizer sees any access past them.
TEST_P(Kernel, MatchesTheReferenceAtEveryLengthAndOffset)
{
    std::mt19937 random(42);
    for (int m = 0; m < 2; ++m)
        for (std::size_t offset = 0; offset < 64; ++offset)
            for (std::size_t length = 0; length <= 300; ++length) {
                std::unique_ptr<unsigned char[]> buffer(new unsigned char[offset + length]);
                for (std::size_t i = 0; i < offset + length; ++i)
                    buffer[i] = static_cast<unsigned char>(random());
                unsigned char* bytes = buffer.get() + offset;
                std::vector<unsigned char> expected(buffer.get(), bytes + length);
                scalar_kernel.translate(expected.data() + offset, length, tables[m]);
                std::uint32_t expected_high = scalar_kernel.count_high(bytes, length);
                std::uint32_t high = count_high_bytes(bytes, std::uint32_t(length));
                translate_buffer(bytes, std::uint32_t(length), modes[m]);
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.get()))
                    << "mode " << m << " offset " << offset << " length " << length;
                ASSERT_EQ(high, expected_high) << "offset " << offset << " length " << length;
            }
}

// The copying translation: every length 0..300, every start of the source
// and of the destination 0..63, the source exactly as long as its bytes (for
// AddressSanitizer) and the destination between guard bytes that must stay.
TEST_P(Kernel, CopyMatchesTheReferenceAtEveryLengthAndOffset)
{
    constexpr std::size_t guard = 64;
    std::mt19937 random(43);
    for (int m = 0; m < 2; ++m)
        for (std::size_t offset = 0; offset < 64; ++offset)
            for (std::size_t length = 0; length <= 300; ++length) {
                const std::size_t to_offset = (offset * 7 + length) % 64;
                std::unique_ptr<unsigned char[]> source(new unsigned char[offset + length]);
                for (std::size_t i = 0; i < offset + length; ++i)
                    source[i] = static_cast<unsigned char>(random());
                const unsigned char* from = source.get() + offset;
                std::vector<unsigned char> expected(to_offset + length + guard, 0xA5);
                const translation_piece reference{expected.data() + to_offset, from, length};
                scalar_kernel.translate_pieces(&reference, 1, tables[m]);
                std::vector<unsigned char> target(expected.size(), 0xA5);
                translate_copy(target.data() + to_offset, from, std::uint32_t(length), modes[m]);
                ASSERT_EQ(target, expected) << "mode " << m << " offset " << offset << " to "
                                            << to_offset << " length " << length;
                for (std::size_t i = 0; i < length; ++i)
                    ASSERT_EQ(expected[to_offset + i], tables[m][from[i]]);
            }
}

// Many pieces in one call, as the record framer gathers them: short and long,
// empty ones among them, with gaps between them that must stay as they were,
// in batches of several sizes, against the scalar loop over the same pieces.
TEST_P(Kernel, PiecesMatchTheReference)
{
    std::mt19937 random(44);
    std::vector<unsigned char> source(1 << 16);
    for (unsigned char& byte : source)
        byte = static_cast<unsigned char>(random());
    for (int m = 0; m < 2; ++m)
        for (std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{256}}) {
            std::vector<unsigned char> target(1 << 17, 0xA5);
            std::vector<unsigned char> expected = target;
            std::vector<translation_piece> pieces, reference;
            std::size_t at = 0;
            for (;;) {
                const std::size_t length = random() % 4 == 0 ? random() % 300 : random() % 70;
                const std::size_t gap = random() % 3;
                if (at + gap + length > target.size())
                    break;
                const unsigned char* from = source.data() + random() % (source.size() - length);
                pieces.push_back({target.data() + at + gap, from, length});
                reference.push_back({expected.data() + at + gap, from, length});
                at += gap + length;
            }
            scalar_kernel.translate_pieces(reference.data(), reference.size(), tables[m]);
            const piece_translation translation = current_piece_translation(modes[m]);
            ASSERT_EQ(translation.table, tables[m]);
            for (std::size_t first = 0; first < pieces.size(); first += batch)
                translation.translate_pieces(pieces.data() + first,
                                             std::min(batch, pieces.size() - first),
                                             translation.table);
            ASSERT_EQ(target, expected) << "mode " << m << ", batches of " << batch;
        }
}

// Finding and counting every byte of a value: every length 0..300 at every start 0..63,
// bytes from a small alphabet so that matches come in runs and alone, and the
// largest count, all bytes matching.
TEST_P(Kernel, FindsAllBytesAtEveryLengthAndOffset)
{
    std::mt19937 random(45);
    for (std::size_t offset = 0; offset < 64; ++offset)
        for (std::size_t length = 0; length <= 300; ++length) {
            std::unique_ptr<unsigned char[]> buffer(new unsigned char[offset + length]);
            for (std::size_t i = 0; i < offset + length; ++i)
                buffer[i] = static_cast<unsigned char>("\n\nAB\r \x8A\xFF"[random() % 8]);
            const unsigned char* bytes = buffer.get() + offset;
            for (unsigned char value : {std::uint8_t{'\n'}, std::uint8_t{0xFF}}) {
                std::vector<std::uint16_t> expected(length + 1), found(length + 1, 0xABCD);
                expected.resize(scalar_kernel.find_all(bytes, length, value, expected.data()));
                found.resize(find_all_bytes(bytes, length, value, found.data()));
                ASSERT_EQ(found, expected) << "offset " << offset << " length " << length;
                ASSERT_EQ(count_equal_bytes(bytes, length, value), expected.size())
                    << "offset " << offset << " length " << length;
            }
        }
    std::vector<unsigned char> all(65536, '\n');
    std::vector<std::uint16_t> offsets(all.size());
    ASSERT_EQ(find_all_bytes(all.data(), all.size(), '\n', offsets.data()), all.size());
    for (std::size_t i = 0; i < offsets.size(); ++i)
        ASSERT_EQ(offsets[i], i);
}

TEST_P(Kernel, EveryByteValueAtEveryPositionOfAVector)
{
    constexpr std::size_t width = 128; // two of the widest vectors
    for (int m = 0; m < 2; ++m)
        for (std::size_t position = 0; position < width; ++position)
            for (int value = 0; value < 256; ++value) {
                unsigned char bytes[width];
                for (std::size_t i = 0; i < width; ++i)
                    bytes[i] = static_cast<unsigned char>(i * 37 + value);
                bytes[position] = static_cast<unsigned char>(value);
                unsigned char expected[width];
                std::copy(bytes, bytes + width, expected);
                scalar_kernel.translate(expected, width, tables[m]);
                ASSERT_EQ(count_high_bytes(bytes, width), scalar_kernel.count_high(bytes, width));
                unsigned char copy[width];
                translate_copy(copy, bytes, width, modes[m]);
                ASSERT_TRUE(std::equal(copy, copy + width, expected))
                    << "copy, position " << position << " value " << value;
                translate_buffer(bytes, width, modes[m]);
                ASSERT_EQ(bytes[position], tables[m][value]);
                ASSERT_TRUE(std::equal(bytes, bytes + width, expected))
                    << "position " << position << " value " << value;
            }
}

TEST_P(Kernel, CountsLargeBlocksWithoutOverflow)
{
    // Long runs of high bytes overflow any per-lane counter that is not
    // emptied in time.
    for (std::size_t size : {61440u, 61441u, 255u * 64u + 1u, 1u << 20}) {
        std::vector<unsigned char> bytes(size, 0xFF);
        bytes[size / 2] = 0x00;
        EXPECT_EQ(count_high_bytes(bytes.data(), std::uint32_t(size)), size - 1) << size;
        EXPECT_EQ(count_equal_bytes(bytes.data(), size, 0xFF), size - 1) << size;
    }
}

// Records to lines, the kernel's one pass run as the record framer runs it:
// called again after each line whose data reads as a line end. What it gave:
// the lines, where they stopped in the input, and the marked records'
// places in the input with their counts.
struct lines_run {
    std::vector<unsigned char> lines;
    std::size_t stopped = 0;
    std::uint64_t count = 0;
    std::vector<std::pair<std::size_t, std::uint32_t>> marked;
};

lines_run run_records_to_lines(void (*kernel)(record_lines&), record_lines job,
                               const unsigned char* input, std::size_t room)
{
    // Exact, for ASan; filled with a byte of each kernel's own, so that a
    // byte it leaves unwritten cannot equal what the other wrote.
    std::unique_ptr<unsigned char[]> output(new unsigned char[room]);
    std::fill_n(output.get(), room,
                static_cast<unsigned char>(kernel == scalar_kernel.records_to_lines ? 0xA5 : 0x5A));
    job.out = output.get();
    lines_run run;
    for (;;) {
        kernel(job);
        run.count += job.lines;
        if (job.marked == nullptr)
            break;
        run.marked.emplace_back(static_cast<std::size_t>(job.marked - input), job.marked_count);
    }
    run.lines.assign(output.get(), job.out);
    run.stopped = static_cast<std::size_t>(job.in - input);
    return run;
}

bool operator==(const lines_run& a, const lines_run& b)
{
    return a.lines == b.lines && a.stopped == b.stopped && a.count == b.count &&
           a.marked == b.marked;
}

// Fixed lengths about the vectors' widths and RDWs that count themselves or
// not; data of every length 0..300 with trailing blanks (none, some, all),
// bytes that become LF and CR among them; blanks kept or trimmed, LF or CR LF
// line ends; at every misalignment of the input, which ends where the
// records do (for AddressSanitizer), in an output just as long as the lines
// may need. RDW records end with a bad RDW, or a record past the end, or
// none; some runs stop at an earlier `last`.
TEST_P(Kernel, RecordsToLinesMatchTheReference)
{
    const piece_translation translation = current_piece_translation(EBCDIC_TO_ASCII);
    if (translation.records_to_lines == nullptr)
        GTEST_SKIP() << "this kernel leaves records to the framer's loop";
    // Beside the built-in table, one that makes LF of the blank and of the
    // zero byte too, so that bytes outside a line (trimmed blanks, and the
    // zeros a vector loads in place of bytes past the data) must not count.
    unsigned char odd_table[256];
    std::copy(translation.table, translation.table + 256, odd_table);
    odd_table[0x00] = odd_table[0x40] = '\n';
    const unsigned char* const record_tables[] = {translation.table, odd_table};
    ASSERT_NE(scalar_kernel.records_to_lines, nullptr);
    struct form {
        std::uint32_t record_length;
        std::uint32_t rdw_counted;
    };
    const form forms[] = {{1, 0},   {7, 0},   {63, 0},  {64, 0},  {65, 0}, {80, 0},
                          {127, 0}, {128, 0}, {129, 0}, {300, 0}, {0, 4},  {0, 0}};
    const unsigned char alphabet[] = {0x40, 0x40, 0x40, 0xC1, 0xF0, 0x25, 0x0D, 0x15, 0x00, 0xFF};
    std::mt19937 random(46);
    for (const form& f : forms)
        for (int variant = 0; variant < 16; ++variant) {
            const bool keep_blanks = variant & 1, crlf = variant & 2, no_cr = variant & 4;
            const unsigned char* const table = record_tables[variant >> 3];
            std::vector<unsigned char> records;
            std::size_t room = 0;
            const int record_count = f.record_length == 0 ? 300 : 150;
            for (int r = 0; r < record_count; ++r) {
                std::uint32_t count = f.record_length;
                if (count == 0)
                    count = random() % 3 == 0 ? random() % 301 : 60 + random() % 72;
                if (f.record_length == 0) {
                    const std::uint32_t length = count + f.rdw_counted;
                    records.insert(records.end(), {static_cast<unsigned char>(length >> 8),
                                                   static_cast<unsigned char>(length), 0, 0});
                }
                // Text with some line-end bytes (rarely), then a run of blanks.
                const std::uint32_t blanks = random() % 4 == 0   ? count
                                             : random() % 3 == 0 ? random() % (count + 1)
                                                                 : 0;
                for (std::uint32_t i = 0; i < count; ++i)
                    records.push_back(i >= count - blanks ? 0x40
                                      : random() % 64 == 0
                                          ? alphabet[random() % sizeof alphabet]
                                          : static_cast<unsigned char>(0xC1 + random() % 9));
                room += count + 2;
            }
            if (f.record_length == 0) {
                const int ending = random() % 4;
                if (ending == 1)
                    records.insert(records.end(), {0x00, 0x10, 0x00, 0x01}); // reserved bytes
                else if (ending == 2)
                    records.insert(records.end(), {0x00, 0x40, 0x00, 0x00, 0xC1}); // past the end
                else if (ending == 3 && f.rdw_counted == 4)
                    records.insert(records.end(), {0x00, 0x03, 0x00, 0x00}); // under 4
            }
            for (std::size_t offset = 0; offset < 64; offset += 1 + random() % 9) {
                std::unique_ptr<unsigned char[]> buffer(new unsigned char[offset + records.size()]);
                std::copy(records.begin(), records.end(), buffer.get() + offset);
                const unsigned char* input = buffer.get() + offset;
                record_lines job{};
                job.in = input;
                job.end = input + records.size();
                const std::size_t header = f.record_length == 0 ? 4 : f.record_length;
                job.last = job.end - std::min(records.size(), header);
                if (offset % 3 == 0)
                    job.last = input + (job.last - input) / 2;
                job.table = table;
                job.record_length = f.record_length;
                job.rdw_counted = f.rdw_counted;
                job.keep_blanks = keep_blanks;
                job.line_end[0] = crlf ? '\r' : '\n';
                job.line_end[1] = '\n';
                job.line_end_length = crlf ? 2 : 1;
                job.cr_source = no_cr ? -1 : 0x0D;
                const lines_run expected =
                    run_records_to_lines(scalar_kernel.records_to_lines, job, input, room);
                const lines_run found =
                    run_records_to_lines(translation.records_to_lines, job, input, room);
                ASSERT_TRUE(found == expected)
                    << "length " << f.record_length << " counted " << f.rdw_counted << " variant "
                    << variant << " offset " << offset << ": lines " << found.count << " of "
                    << expected.count << ", stopped at " << found.stopped << " of "
                    << expected.stopped << ", marked " << found.marked.size() << " of "
                    << expected.marked.size();
                ASSERT_GT(expected.count, 0u);
            }
        }
}

// Lines to records, both kernels on the same lines: what they wrote, where
// they stopped, and how many records.
struct records_run {
    std::vector<unsigned char> records;
    std::size_t stopped = 0;
    std::uint64_t count = 0;
    bool operator==(const records_run&) const = default;
};

records_run run_lines_to_records(void (*kernel)(line_records&), line_records job,
                                 const unsigned char* input, std::size_t room, std::size_t limit)
{
    std::unique_ptr<unsigned char[]> output(new unsigned char[room]); // as above
    std::fill_n(output.get(), room,
                static_cast<unsigned char>(kernel == scalar_kernel.lines_to_records ? 0xA5 : 0x5A));
    job.out = output.get();
    job.limit = output.get() + limit;
    kernel(job);
    records_run run;
    run.records.assign(output.get(), job.out);
    run.stopped = static_cast<std::size_t>(job.in - input);
    run.count = job.lines;
    return run;
}

// Fixed lengths about the vectors' widths and RDWs of both kinds; lines of
// every length 0..300, some ending in CR LF, CRs elsewhere, some longer than
// a record holds, the last one without its LF or with it; at every
// misalignment of an input that ends where the lines do, into an output as
// long as the records need, its limit at the end or halfway.
TEST_P(Kernel, LinesToRecordsMatchTheReference)
{
    const piece_translation translation = current_piece_translation(ASCII_TO_EBCDIC);
    if (translation.lines_to_records == nullptr)
        GTEST_SKIP() << "this kernel leaves lines to the framer's loop";
    ASSERT_NE(scalar_kernel.lines_to_records, nullptr);
    struct form {
        std::uint32_t record_length;
        std::uint32_t rdw_counted;
        std::uint32_t longest;
    };
    const form forms[] = {{1, 0, 1},     {7, 0, 7},     {63, 0, 63},   {64, 0, 64},   {65, 0, 65},
                          {80, 0, 80},   {127, 0, 127}, {128, 0, 128}, {129, 0, 129}, {300, 0, 300},
                          {0, 4, 65531}, {0, 0, 65535}, {0, 4, 100}};
    std::mt19937 random(47);
    for (const form& f : forms)
        for (int variant = 0; variant < 4; ++variant) {
            std::vector<unsigned char> lines;
            std::size_t room = 0;
            for (int n = 0; n < 200; ++n) {
                std::uint32_t count = random() % 3 == 0 ? random() % 301 : 40 + random() % 100;
                if (f.record_length != 0 && random() % 8 != 0)
                    count = std::min(count, f.record_length); // most of them fit
                for (std::uint32_t i = 0; i < count; ++i)
                    lines.push_back(random() % 50 == 0 ? '\r' : 'A' + random() % 26);
                if (random() % 4 == 0)
                    lines.push_back('\r');
                lines.push_back('\n');
                room += std::max<std::size_t>(count + 1, f.record_length) + 4;
            }
            if (variant & 1)
                lines.insert(lines.end(), 5, 'Z'); // the last line without its end
            for (std::size_t offset = 0; offset < 64; offset += 1 + random() % 9) {
                std::unique_ptr<unsigned char[]> buffer(new unsigned char[offset + lines.size()]);
                std::copy(lines.begin(), lines.end(), buffer.get() + offset);
                const unsigned char* input = buffer.get() + offset;
                line_records job{};
                job.in = input;
                job.end = input + lines.size();
                job.table = translation.table;
                job.record_length = f.record_length;
                job.rdw_counted = f.rdw_counted;
                job.longest = f.longest;
                const std::size_t limit = (variant & 2) != 0 ? room / 2 : room - 300 - 4;
                const records_run expected =
                    run_lines_to_records(scalar_kernel.lines_to_records, job, input, room, limit);
                const records_run found =
                    run_lines_to_records(translation.lines_to_records, job, input, room, limit);
                ASSERT_TRUE(found == expected)
                    << "length " << f.record_length << " counted " << f.rdw_counted << " variant "
                    << variant << " offset " << offset << ": records " << found.count << " of "
                    << expected.count << ", stopped at " << found.stopped << " of "
                    << expected.stopped;
            }
        }
}

// The output's limit at every place, record edges among them: a record
// begins at the limit, never after it.
TEST_P(Kernel, LinesToRecordsStopAtTheLimit)
{
    const piece_translation translation = current_piece_translation(ASCII_TO_EBCDIC);
    if (translation.lines_to_records == nullptr)
        GTEST_SKIP() << "this kernel leaves lines to the framer's loop";
    const std::string text = "AB\nC\n\nDEFGHIJ\r\nK\n" + std::string(70, 'L') + "\nM\n";
    const auto* input = reinterpret_cast<const unsigned char*>(text.data());
    for (std::uint32_t record_length : {0u, 8u, 80u}) {
        line_records job{};
        job.in = input;
        job.end = input + text.size();
        job.table = translation.table;
        job.record_length = record_length;
        job.rdw_counted = 4;
        job.longest = record_length != 0 ? record_length : 200;
        const std::size_t room = 10 * (80 + 4);
        for (std::size_t limit = 0; limit < room - 84; ++limit) {
            const records_run expected =
                run_lines_to_records(scalar_kernel.lines_to_records, job, input, room, limit);
            const records_run found =
                run_lines_to_records(translation.lines_to_records, job, input, room, limit);
            ASSERT_TRUE(found == expected)
                << "record length " << record_length << " limit " << limit << ": records "
                << found.count << " of " << expected.count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runnable, Kernel, ::testing::ValuesIn(runnable_kernels()),
                         [](const auto& test) { return test.param; });

TEST(KernelChoice, BestRunnableKernelIsTheDefault)
{
    std::vector<std::string> runnable = runnable_kernels();
    ASSERT_FALSE(runnable.empty());
    EXPECT_EQ(runnable.back(), "scalar");
    EXPECT_EQ(library_choice, runnable.front());
    EXPECT_EQ(active_kernel_name(), library_choice);
    EXPECT_FALSE(use_kernel("no-such-kernel"));
    EXPECT_EQ(active_kernel_name(), library_choice);
}

TEST(KernelChoice, TheChoiceFollowsTheCpuFeatures)
{
    EXPECT_EQ(library_choice, kernel_for_this_cpu());
}

} // namespace
