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
