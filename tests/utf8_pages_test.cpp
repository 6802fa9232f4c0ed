// Every code page through UTF-8 both ways, the built-in pair as UTF-8, NL as
// LF, and the detection of UTF-8 text.
#include "code_pages.h"
#include "utf8_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// UTF-8 written out by hand, independent of the library's encoder.
void append_utf8(bytes& out, std::uint32_t character)
{
    // Covers only characters below U+10000, in one, two or three bytes; for example U+20AC gives
    // 0xE0 + 2, 0x80 + 130 % 64 and 0x80 + 44, that is E2 82 AC.
    if (character < 0x80) {
        out.push_back(static_cast<unsigned char>(character));
    } else if (character < 0x800) {
        out.push_back(static_cast<unsigned char>(0xC0 + character / 64));
        out.push_back(static_cast<unsigned char>(0x80 + character % 64));
    } else {
        out.push_back(static_cast<unsigned char>(0xE0 + character / 4096));
        out.push_back(static_cast<unsigned char>(0x80 + character / 64 % 64));
        out.push_back(static_cast<unsigned char>(0x80 + character % 64));
    }
}

// Both directions of one page, filled together by make_utf8_tables.
struct tables {
    utf8_encoder_table encoder;
    utf8_decoder_table decoder;
};

// A refused build fails the running test through EXPECT_TRUE but still hands back the tables, so
// the test goes on and reports its own checks too.
std::unique_ptr<tables> tables_of(const utf8_code& code)
{
    auto made = std::make_unique<tables>();
    EXPECT_TRUE(make_utf8_tables(code, made->encoder, made->decoder));
    return made;
}

bytes to_utf8(const bytes& ebcdic, const tables& t, transcode_result& result)
{
    // Three output bytes per input byte is the most a character below U+10000 needs, and the extra
    // byte keeps the buffer non-empty for empty input.
    bytes out(3 * ebcdic.size() + 1);
    result = ebcdic_to_utf8(ebcdic.data(), ebcdic.size(), out.data(), t.encoder);
    // Only the bytes the conversion wrote are kept; where and why it stopped is left in result.
    out.resize(result.written);
    return out;
}

bytes from_utf8(const bytes& utf8, const tables& t, transcode_result& result)
{
    // Every UTF-8 character takes at least one byte and gives at most one EBCDIC byte, so the
    // input size bounds the output.
    bytes out(utf8.size() + 1);
    result = utf8_to_ebcdic(utf8.data(), utf8.size(), out.data(), t.decoder);
    out.resize(result.written);
    return out;
}

TEST(Utf8Pages, EveryByteOfEveryPageBothWays)
{
    for (int i = 0; i < code_page_count; ++i) {
        const code_page_tables& page = code_pages[i];
        SCOPED_TRACE(page.name);
        // Tables without the NL swap, so each byte keeps the character the page gives it.
        auto t = tables_of(make_utf8_code(&page, false));
        bytes assigned, expected;
        for (int byte = 0; byte < 256; ++byte) {
            if (page.characters[byte] == unassigned_character) {
                // Alone and between two assigned bytes: stops right at it.
                transcode_result result;
                // The leading 0x40 must convert to a single byte on every page for written to be
                // 1, and read 1 places the stop at the unassigned byte itself.
                bytes around = {0x40, static_cast<unsigned char>(byte), 0x40};
                to_utf8(around, *t, result);
                EXPECT_EQ(result.stop, TRANSCODE_UNASSIGNED) << byte;
                EXPECT_EQ(result.read, 1u) << byte;
                EXPECT_EQ(result.written, 1u) << byte;
                continue;
            }
            // Assigned bytes in ascending order, with their characters encoded by hand in the same
            // order.
            assigned.push_back(static_cast<unsigned char>(byte));
            append_utf8(expected, page.characters[byte]);
        }
        transcode_result result;
        // All assigned bytes in one run must give the whole expected text and finish without
        // stopping early.
        EXPECT_EQ(to_utf8(assigned, *t, result), expected);
        EXPECT_EQ(result.stop, TRANSCODE_DONE);
        // Every assigned byte comes back from its character.
        EXPECT_EQ(from_utf8(expected, *t, result), assigned);
        EXPECT_EQ(result.stop, TRANSCODE_DONE);
        // read covers the whole UTF-8 text, so no trailing bytes were left unconverted.
        EXPECT_EQ(result.read, expected.size());
    }
}

TEST(Utf8Pages, ACharacterThePageLacksStopsAtItsFirstByte)
{
    struct lacking {
        int number;
        std::uint32_t character;
    };
    // Each entry pairs a page number with a character that page does not hold.
    for (lacking entry : {lacking{273, 0x20AC}, lacking{1141, 0x00A4}, lacking{37, 0x0100},
                          lacking{424, 0x00C4}, lacking{1047, 0x1F600}}) {
        auto t = tables_of(make_utf8_code(find_code_page(entry.number), false));
        // Two convertible bytes before the lacking character and one after, so the stop must fall
        // between them.
        bytes utf8 = {'a', 'b'};
        if (entry.character > 0xFFFF) // outside the BMP: four bytes
            utf8.insert(utf8.end(), {0xF0, 0x9F, 0x98, 0x80});
        else
            append_utf8(utf8, entry.character);
        utf8.push_back('c');
        transcode_result result;
        bytes out = from_utf8(utf8, *t, result);
        EXPECT_EQ(result.stop, TRANSCODE_UNMAPPED) << entry.number;
        // read 2 means 'a' and 'b' were converted and the stop sits at the lacking character's
        // first byte.
        EXPECT_EQ(result.read, 2u) << entry.number;
        // The whole text less 'a', 'b' and 'c' is the lacking character's own length: 3 for
        // U+20AC, 2 for U+00A4, 4 for U+1F600.
        EXPECT_EQ(result.fault_length, utf8.size() - 3) << entry.number;
    }
}

TEST(Utf8Pages, BuiltInTablesAreTheirIsoSideWrittenAsUtf8)
{
    // A null page selects the built-in pair of tables.
    utf8_code code = make_utf8_code(nullptr, false);
    auto t = tables_of(code);
    bytes every(256), expected;
    for (int byte = 0; byte < 256; ++byte) {
        // Position b holds fold[b] while its expected character is the built-in table's value for
        // b itself, so a folded byte must convert to the character of the byte it was folded from.
        every[byte] = code.fold[byte];
        append_utf8(expected, ebcdic_to_ascii_table[byte]);
    }
    transcode_result result;
    EXPECT_EQ(to_utf8(every, *t, result), expected);
    // Shift out becomes U+001E, as it becomes 0x1E without --utf8; no other
    // byte is folded.
    EXPECT_EQ(code.fold[0x0E], 0x1E);
    for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ(code.fold[byte] != byte, byte == 0x0E) << byte;
    // Every ISO-8859-1 character goes back as the ASCII-to-EBCDIC table says,
    // so U+000E is 0x0E and U+001E is 0x1E.
    bytes latin1_utf8, ebcdic;
    for (int value = 0; value < 256; ++value) {
        append_utf8(latin1_utf8, static_cast<std::uint32_t>(value));
        ebcdic.push_back(ascii_to_ebcdic_table[value]);
    }
    EXPECT_EQ(from_utf8(latin1_utf8, *t, result), ebcdic);
    EXPECT_EQ(result.stop, TRANSCODE_DONE);
    // U+20AC lies outside ISO-8859-1, so conversion stops at once with nothing written.
    EXPECT_EQ(from_utf8({0xE2, 0x82, 0xAC}, *t, result), bytes{});
    EXPECT_EQ(result.stop, TRANSCODE_UNMAPPED);
}

TEST(Utf8Pages, NlAndLineFeedTradePlacesAsWithoutUtf8)
{
    for (const code_page_tables* page : {find_code_page(1047), find_code_page(1141),
                                         static_cast<const code_page_tables*>(nullptr)}) {
        SCOPED_TRACE(page != nullptr ? page->name : "built-in");
        utf8_code plain = make_utf8_code(page, false);
        utf8_code nl = make_utf8_code(page, true);
        // Without the swap line feed is byte 0x25; with it, 0x15.
        EXPECT_EQ(line_feed_byte(plain), 0x25);
        EXPECT_EQ(line_feed_byte(nl), 0x15);
        EXPECT_EQ(nl.characters[nl.fold[0x15]], 0x0Au);
        // With the swap, 0x25 takes the character that 0x15 had without it.
        EXPECT_EQ(nl.characters[nl.fold[0x25]], plain.characters[plain.fold[0x15]]);
        auto t = tables_of(nl);
        transcode_result result;
        EXPECT_EQ(from_utf8({'\n'}, *t, result), bytes{0x15});
        // 0x15 gives a line feed and 0x25 gives U+0085, written C2 85.
        EXPECT_EQ(to_utf8({0x15, 0x25}, *t, result), (bytes{'\n', 0xC2, 0x85}));
    }
}

TEST(Utf8Detection, ValidTextWithMultibyteSequencesOnly)
{
    struct detection_case {
        const char* what;
        std::string block;
        bool input_continues;
        bool utf8;
    };
    // As the cases show, a block counts as UTF-8 only if it is valid and holds a multi-byte
    // sequence; a sequence cut by the block's end passes when input_continues is set and a
    // complete one is also present.
    const detection_case cases[] = {
        {"Greek", "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac\n", false,
         true},
        {"German with the euro",
         "Gr\xc3\xbc\xc3\x9f"
         "e 5 \xe2\x82\xac\n",
         false, true},
        {"a character outside the BMP", "x\xf0\x9f\x98\x80", false, true},
        {"plain ASCII has no multi-byte sequence", "plain text\n", false, false},
        {"EBCDIC text", "\xc8\x85\x93\x93\x96\x40\xe6\x96\x99\x93\x84", false, false},
        {"ISO-8859-1",
         "Gr\xfc\xdf"
         "e",
         false, false},
        {"an overlong form", "\xc3\xa4\xc0\xaf", false, false},
        {"a surrogate", "\xc3\xa4\xed\xa0\x80", false, false},
        {"cut by the end of the block, more to come", "\xc3\xa4 \xe2\x82", true, true},
        {"cut by the end of the input", "\xc3\xa4 \xe2\x82", false, false},
        {"only a cut sequence", "ab\xe2\x82", true, false},
        {"a stray continuation byte", "\xc3\xa4\x80", false, false},
    };
    for (const detection_case& c : cases)
        EXPECT_EQ(looks_like_utf8(reinterpret_cast<const unsigned char*>(c.block.data()),
                                  static_cast<std::uint32_t>(c.block.size()), c.input_continues),
                  c.utf8)
            << c.what;
}

} // namespace
