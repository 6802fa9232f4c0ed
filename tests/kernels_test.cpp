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
        __builtin_cpu_supports("avx512vbmi"))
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
    void SetUp() override { ASSERT_TRUE(use_kernel(GetParam().c_str())); }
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

// Records to lines: every data length 0..300 at every start 0..63 of a
// buffer that ends where the data ends (for AddressSanitizer), one record a
// call, then all of them in one call; data with runs of blanks inside and at
// the end, the LF and CR bytes here and there; with and without blanks
// dropped, with one and two line-end bytes, the lines between guard bytes.
TEST_P(Kernel, RecordsToLinesMatchTheReference)
{
    constexpr std::size_t guard = 64;
    const records_to_lines_function to_lines = current_records_to_lines();
    std::mt19937 random(47);
    struct case_format {
        short blank, lf, cr;
        std::uint32_t line_end_length;
    };
    for (const case_format shape : {case_format{0x40, 0x25, 0x0D, 1}, case_format{-1, 0x25, -1, 2},
                                    case_format{0x40, -1, -1, 2}, case_format{0x20, 0x0A, 0x0D, 1}})
        for (int m = 0; m < 2; ++m) {
            const line_format format{tables[m],   {'\r', '\n'}, shape.line_end_length,
                                     shape.blank, shape.lf,     shape.cr};
            std::vector<std::unique_ptr<unsigned char[]>> buffers;
            std::vector<record_span> records;
            for (std::size_t offset = 0; offset < 64; ++offset)
                for (std::size_t length = 0; length <= 300; length += offset % 7 + 1) {
                    buffers.emplace_back(new unsigned char[offset + length]);
                    unsigned char* data = buffers.back().get() + offset;
                    const std::size_t blanks = random() % 3 == 0 ? 0 : random() % (length + 1);
                    for (std::size_t i = 0; i < length; ++i)
                        data[i] = i >= length - blanks
                                      ? 0x40
                                      : static_cast<unsigned char>(
                                            "\x40\x40\x20\xC1\xF0\x25\x0D\x0A\xFF"[random() % 9]);
                    // Most records hold neither the LF nor the CR byte.
                    if (random() % 4 != 0)
                        std::replace_if(
                            data, data + length,
                            [](unsigned char b) { return b == 0x25 || b == 0x0D || b == 0x0A; },
                            0xC1);
                    records.push_back({data, static_cast<std::uint32_t>(length)});
                }
            std::size_t total = 0;
            for (const record_span& record : records)
                total += record.length + 2;
            std::vector<unsigned char> expected(total + 2 * guard + 300, 0xA5), lines = expected;
            // One record a call, each line checked, and the guard bytes past
            // what the call may write (the record's length and the line end
            // from the line's start), before the next line covers them.
            auto lines_and_guard = [&](const unsigned char* got_at, const unsigned char* got_end,
                                       const unsigned char* want_at, const unsigned char* want_end,
                                       std::size_t reach) {
                return got_end - got_at == want_end - want_at &&
                       std::equal(got_at, got_end, want_at) &&
                       std::equal(got_at + reach, got_at + reach + guard, want_at + reach);
            };
            unsigned char* want_at = expected.data() + guard;
            unsigned char* got_at = lines.data() + guard;
            for (const record_span& record : records) {
                flagged_records want{9, 9}, got{9, 9};
                unsigned char* want_end =
                    scalar_line_kernel.records_to_lines(want_at, &record, 1, format, want);
                unsigned char* got_end = to_lines(got_at, &record, 1, format, got);
                ASSERT_TRUE(lines_and_guard(got_at, got_end, want_at, want_end,
                                            record.length + shape.line_end_length))
                    << "length " << record.length;
                ASSERT_EQ(got.count, want.count) << "length " << record.length;
                if (want.count != 0) {
                    ASSERT_EQ(got.first, want.first);
                }
                // What the next line does not cover, as it was.
                std::copy(want_end, want_end + 300 + guard, got_end);
                want_at = want_end;
                got_at = got_end;
            }
            // All in one call.
            flagged_records want{9, 9}, got{9, 9};
            unsigned char* want_end = scalar_line_kernel.records_to_lines(
                expected.data() + guard, records.data(), records.size(), format, want);
            unsigned char* got_end =
                to_lines(lines.data() + guard, records.data(), records.size(), format, got);
            ASSERT_TRUE(lines_and_guard(lines.data() + guard, got_end, expected.data() + guard,
                                        want_end,
                                        static_cast<std::size_t>(want_end - expected.data()) -
                                            guard + records.back().length));
            ASSERT_EQ(got.count, want.count);
            ASSERT_EQ(want.count != 0, shape.lf >= 0);
            ASSERT_EQ(got.first, want.first);
        }
}

// Without a table the lines are the data as it is, and may lie before the
// records they come from, overlapping them, as the framer lays them out in
// one buffer: fixed records (every length 0..130) after a gap of one or two
// bytes a record, and records of every length behind 4-byte headers, the
// lines from the start of the buffer. The reference makes them from a copy.
TEST_P(Kernel, RecordsToLinesForwardInOneBuffer)
{
    const records_to_lines_function to_lines = current_records_to_lines();
    std::mt19937 random(48);
    auto data_byte = [&random] {
        return static_cast<unsigned char>("    AB\n\r\x01\xFF"[random() % 10]);
    };
    for (std::uint32_t line_end_length : {1u, 2u})
        for (short blank : {short{' '}, short{-1}})
            for (std::size_t length = 0; length <= 131; ++length) {
                const bool headers = length == 131; // then the lengths vary
                const std::size_t count = 40;
                std::vector<std::size_t> lengths(count, length);
                if (headers)
                    for (std::size_t& each : lengths)
                        each = random() % 200;
                const std::size_t gap = headers ? 4 : count * line_end_length;
                std::vector<unsigned char> buffer(gap);
                std::vector<std::size_t> starts;
                for (std::size_t each : lengths) {
                    starts.push_back(buffer.size());
                    for (std::size_t i = 0; i < each; ++i)
                        buffer.push_back(data_byte());
                    if (headers)
                        buffer.insert(buffer.end(), 4, 0);
                }
                const std::vector<unsigned char> copy = buffer;
                std::vector<record_span> records, reference;
                for (std::size_t r = 0; r < count; ++r) {
                    const auto each = static_cast<std::uint32_t>(lengths[r]);
                    records.push_back({buffer.data() + starts[r], each});
                    reference.push_back({copy.data() + starts[r], each});
                }
                const line_format format{nullptr, {'\r', '\n'}, line_end_length, blank, '\n', '\r'};
                std::vector<unsigned char> expected(buffer.size() + 2 * count);
                flagged_records want, got;
                const unsigned char* want_end = scalar_line_kernel.records_to_lines(
                    expected.data(), reference.data(), count, format, want);
                const unsigned char* got_end =
                    to_lines(buffer.data(), records.data(), count, format, got);
                const auto written = static_cast<std::size_t>(want_end - expected.data());
                ASSERT_EQ(static_cast<std::size_t>(got_end - buffer.data()), written)
                    << "length " << length;
                ASSERT_TRUE(std::equal(buffer.begin(),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(written),
                                       expected.begin()))
                    << "length " << length << " line end " << line_end_length;
                ASSERT_EQ(got.count, want.count);
                if (want.count != 0) {
                    ASSERT_EQ(got.first, want.first);
                }
            }
}

// The reference itself, on a few records worked out by hand.
TEST(RecordsToLines, ReferenceByHand)
{
    unsigned char identity[256];
    for (int i = 0; i < 256; ++i)
        identity[i] = static_cast<unsigned char>(i);
    const unsigned char first[] = "AB  ", second[] = "  ", third[] = "C\nD", fourth[] = "E\r ";
    const record_span records[] = {{first, 4}, {second, 2}, {third, 3}, {fourth, 3}};
    const line_format format{identity, {'\r', '\n'}, 2, ' ', '\n', '\r'};
    unsigned char out[32] = {};
    flagged_records flagged;
    unsigned char* end = scalar_line_kernel.records_to_lines(out, records, 4, format, flagged);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(end - out)),
              "AB\r\n\r\nC\nD\r\nE\r\r\n");
    EXPECT_EQ(flagged.count, 2u);
    EXPECT_EQ(flagged.first, 2u);
}

// Finding every byte of a value: every length 0..300 at every start 0..63,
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
