// The code tables and the translation through them.
#include "Generic7.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> translated(std::vector<unsigned char> bytes, translation_mode mode)
{
    translate_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), mode);
    return bytes;
}

std::vector<unsigned char> all_byte_values()
{
    std::vector<unsigned char> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

TEST(CodeTables, AsciiToEbcdicIsAPermutation)
{
    std::vector<bool> seen(256, false);
    for (int i = 0; i < 256; ++i)
        seen[ascii_to_ebcdic_table[i]] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
}

TEST(CodeTables, EbcdicToAsciiInvertsEverywhereButShiftOut)
{
    for (int ascii = 0; ascii < 256; ++ascii) {
        int ebcdic = ascii_to_ebcdic_table[ascii];
        if (ebcdic == 0x0E)
            EXPECT_EQ(ebcdic_to_ascii_table[ebcdic], 0x1E);
        else
            EXPECT_EQ(ebcdic_to_ascii_table[ebcdic], ascii) << "EBCDIC " << ebcdic;
    }
    for (int ebcdic = 0; ebcdic < 256; ++ebcdic)
        EXPECT_NE(ebcdic_to_ascii_table[ebcdic], 0x0E) << "EBCDIC " << ebcdic;
}

struct range_case {
    int first_ascii;
    int last_ascii;
    int first_ebcdic;
};

TEST(CodeTables, LettersDigitsAndBlankTakeTheirEbcdicCodes)
{
    const range_case ranges[] = {
        {0x41, 0x49, 0xC1}, {0x4A, 0x52, 0xD1}, {0x53, 0x5A, 0xE2}, {0x61, 0x69, 0x81},
        {0x6A, 0x72, 0x91}, {0x73, 0x7A, 0xA2}, {0x30, 0x39, 0xF0}, {0x20, 0x20, 0x40},
    };
    for (const range_case& range : ranges)
        for (int ascii = range.first_ascii; ascii <= range.last_ascii; ++ascii) {
            int ebcdic = range.first_ebcdic + ascii - range.first_ascii;
            EXPECT_EQ(ascii_to_ebcdic_table[ascii], ebcdic) << "ASCII " << ascii;
            // Detection relies on it: every EBCDIC letter and digit is high.
            if (ascii != 0x20) {
                EXPECT_GT(ascii_to_ebcdic_table[ascii], 0x7F) << "ASCII " << ascii;
            }
        }
}

TEST(CodeTables, PunctuationAndLineEnds)
{
    const std::pair<int, int> ascii_to_ebcdic[] = {
        {0x21, 0x4F}, {0x5B, 0x4A}, {0x5D, 0x5A}, {0x5E, 0x5F},
        {0x7C, 0x6A}, {0x0A, 0x25}, {0x0D, 0x0D},
    };
    for (auto [ascii, ebcdic] : ascii_to_ebcdic)
        EXPECT_EQ(ascii_to_ebcdic_table[ascii], ebcdic) << "ASCII " << ascii;
    const std::pair<int, int> ebcdic_to_ascii[] = {{0x25, 0x0A}, {0x15, 0x85}, {0x0D, 0x0D}};
    for (auto [ebcdic, ascii] : ebcdic_to_ascii)
        EXPECT_EQ(ebcdic_to_ascii_table[ebcdic], ascii) << "EBCDIC " << ebcdic;
}

TEST(TranslateBuffer, HelloBothWays)
{
    const std::vector<unsigned char> ascii = {0x48, 0x45, 0x4C, 0x4C, 0x4F};
    const std::vector<unsigned char> ebcdic = {0xC8, 0xC5, 0xD3, 0xD3, 0xD6};
    EXPECT_EQ(translated(ascii, ASCII_TO_EBCDIC), ebcdic);
    EXPECT_EQ(translated(ebcdic, EBCDIC_TO_ASCII), ascii);
}

TEST(TranslateBuffer, RoundTripsEveryByteButShiftOut)
{
    const std::pair<translation_mode, translation_mode> trips[] = {
        {ASCII_TO_EBCDIC, EBCDIC_TO_ASCII},
        {EBCDIC_TO_ASCII, ASCII_TO_EBCDIC},
    };
    for (auto [there, back] : trips) {
        std::vector<unsigned char> expected = all_byte_values();
        expected[0x0E] = 0x1E;
        EXPECT_EQ(translated(translated(all_byte_values(), there), back), expected);
    }
}

TEST(TranslateBuffer, ShiftOutAndItsNeighbourBothBecome1E)
{
    EXPECT_EQ(translated({0x0E, 0x1E}, EBCDIC_TO_ASCII), (std::vector<unsigned char>{0x1E, 0x1E}));
}

TEST(TranslateBuffer, CountZeroLeavesTheBufferAlone)
{
    std::vector<unsigned char> bytes = {0x41, 0xC1};
    translate_buffer(bytes.data(), 0, ASCII_TO_EBCDIC);
    translate_buffer(bytes.data(), 0, EBCDIC_TO_ASCII);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x41, 0xC1}));
}

TEST(TranslateBuffer, BlocksGiveTheSameResultAsOnePiece)
{
    std::mt19937 random(7);
    std::vector<unsigned char> whole(100000);
    for (unsigned char& byte : whole)
        byte = static_cast<unsigned char>(random());
    for (translation_mode mode : {EBCDIC_TO_ASCII, ASCII_TO_EBCDIC}) {
        std::vector<unsigned char> blocks = whole;
        translate_buffer(blocks.data(), 61440, mode);
        translate_buffer(blocks.data() + 61440, 38560, mode);
        std::vector<unsigned char> expected = whole;
        const unsigned char* table =
            mode == EBCDIC_TO_ASCII ? ebcdic_to_ascii_table : ascii_to_ebcdic_table;
        for (unsigned char& byte : expected)
            byte = table[byte];
        EXPECT_EQ(translated(whole, mode), expected);
        EXPECT_EQ(blocks, expected);
    }
}

} // namespace
