// The UTF-8 tables and the plain conversion loops.
#include "utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Encoder and decoder built together from one 256-entry character array.
struct page_tables {
    utf8_encoder_table encoder;
    utf8_decoder_table decoder;
};

// A page whose byte b is U+00bb, but for byte 0xFF, which it leaves
// unassigned.
std::unique_ptr<page_tables> latin1_page()
{
    std::uint32_t characters[256];
    for (int b = 0; b < 256; ++b)
        characters[b] = static_cast<std::uint32_t>(b);
    // With 0xFF unassigned, the encoder stops at byte 0xFF and the decoder has no byte for U+00FF.
    characters[0xFF] = unassigned_character;
    auto tables = std::make_unique<page_tables>();
    // A refused build fails the running test through EXPECT_TRUE, yet the tables are still
    // returned.
    EXPECT_TRUE(build_utf8_tables(characters, tables->encoder, tables->decoder));
    return tables;
}

TEST(Utf8Tables, RefuseWhatNoSingleBytePageCanHold)
{
    auto tables = std::make_unique<page_tables>();
    std::uint32_t characters[256];
    for (int b = 0; b < 256; ++b)
        characters[b] = static_cast<std::uint32_t>(b);
    // The identity mapping is accepted, so each later refusal comes from the one bad entry.
    EXPECT_TRUE(build_utf8_tables(characters, tables->encoder, tables->decoder));
    for (std::uint32_t bad : {0x1F600u, 0xD800u, 0x41u}) { // astral, surrogate, twice
        // Each pass overwrites the same slot, so every build sees exactly one bad value; 0x41
        // repeats the character byte 0x41 already holds.
        characters[0xC1] = bad;
        EXPECT_FALSE(build_utf8_tables(characters, tables->encoder, tables->decoder)) << bad;
    }
}

TEST(Utf8Reference, EveryAssignedByteGoesThereAndBack)
{
    const auto tables = latin1_page();
    std::vector<unsigned char> ebcdic;
    // Bytes 0 to 254, leaving out the unassigned 0xFF.
    for (int b = 0; b < 255; ++b)
        ebcdic.push_back(static_cast<unsigned char>(b));
    // Three output bytes per input byte is more than the two any of these characters needs.
    std::vector<unsigned char> utf8(3 * ebcdic.size());
    const transcode_result out =
        ebcdic_to_utf8_reference(ebcdic.data(), ebcdic.size(), utf8.data(), tables->encoder);
    EXPECT_EQ(out.stop, TRANSCODE_DONE);
    EXPECT_EQ(out.read, ebcdic.size());
    // 128 characters below U+0080 take one byte, the 127 others two.
    EXPECT_EQ(out.written, 128u + 2 * 127u);
    std::vector<unsigned char> back(out.written);
    const transcode_result in =
        utf8_to_ebcdic_reference(utf8.data(), out.written, back.data(), tables->decoder);
    EXPECT_EQ(in.stop, TRANSCODE_DONE);
    EXPECT_EQ(in.read, out.written);
    back.resize(in.written);
    // Decoding the encoder's output restores every byte in order.
    EXPECT_EQ(back, ebcdic);
}

TEST(Utf8Reference, StopsAtAnUnassignedByte)
{
    const auto tables = latin1_page();
    const unsigned char ebcdic[] = {'A', 0xDF, 0xFF, 'B'}; // A, sharp s, unassigned, B
    unsigned char utf8[12];
    // A is one byte and 0xDF gives C3 9F (0xDF / 64 = 3, 0xDF % 64 = 0x1F), so three bytes are
    // written before 0xFF stops the run after two bytes read.
    const transcode_result r = ebcdic_to_utf8_reference(ebcdic, 4, utf8, tables->encoder);
    EXPECT_EQ(r.stop, TRANSCODE_UNASSIGNED);
    EXPECT_EQ(r.read, 2u);
    EXPECT_EQ(r.written, 3u);
    EXPECT_EQ(r.fault_length, 1u);
    EXPECT_EQ(std::string(utf8, utf8 + 3), "A\xC3\x9F");
}

TEST(Utf8Reference, NamesWhereAndWhyDecodingStops)
{
    const auto tables = latin1_page();
    struct stop_case {
        const char* name;
        std::string utf8;
        transcode_stop stop;
        std::size_t read;
        std::size_t fault_length;
    };
    // read counts the bytes consumed before the faulty sequence and fault_length the bytes judged
    // of it: where the second byte already rules the sequence out only the lead counts, while a
    // bad third byte takes the lead and its good continuation with it.
    const stop_case cases[] = {
        {"plain",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         TRANSCODE_DONE, 7, 0},
        {"lone continuation", "a\x80z", TRANSCODE_MALFORMED, 1, 1},
        {"overlong two bytes", "a\xC0\xAF", TRANSCODE_MALFORMED, 1, 1},
        {"overlong three bytes", "\xE0\x80\xAF", TRANSCODE_MALFORMED, 0, 1},
        {"surrogate", "ab\xED\xA0\x80", TRANSCODE_MALFORMED, 2, 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", TRANSCODE_MALFORMED, 0, 1},
        {"bad second continuation", "\xE2\x82z", TRANSCODE_MALFORMED, 0, 2},
        {"never a lead byte", "\xFF", TRANSCODE_MALFORMED, 0, 1},
        {"cut after its lead", "ab\xE2", TRANSCODE_TRUNCATED, 2, 1},
        {"cut after two bytes", "\xE2\x82", TRANSCODE_TRUNCATED, 0, 2},
        {"euro, not in the page", "x\xE2\x82\xAC", TRANSCODE_UNMAPPED, 1, 3},
        {"astral character", "\xF0\x9F\x98\x80", TRANSCODE_UNMAPPED, 0, 4},
        {"the unassigned byte's character", "\xC3\xBF", TRANSCODE_UNMAPPED, 0, 2},
    };
    for (const stop_case& c : cases) {
        // One byte more than the input keeps the buffer non-empty and leaves room for every
        // character.
        std::vector<unsigned char> out(c.utf8.size() + 1);
        const transcode_result r =
            utf8_to_ebcdic_reference(reinterpret_cast<const unsigned char*>(c.utf8.data()),
                                     c.utf8.size(), out.data(), tables->decoder);
        EXPECT_EQ(r.stop, c.stop) << c.name;
        EXPECT_EQ(r.read, c.read) << c.name;
        EXPECT_EQ(r.fault_length, c.fault_length) << c.name;
    }
}

} // namespace
