// The code page tables against glibc's converters, NL as LF, and the choice
// of the tables translate_buffer uses.
#include "Generic7.h"
#include "code_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>
#ifndef _WIN32
#include <iconv.h>
#endif

namespace {

using table = std::vector<unsigned char>;

table copy_of(const unsigned char* entries)
{
    return table(entries, entries + 256);
}

bool is_permutation(const table& entries)
{
    table sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    table identity(256);
    std::iota(identity.begin(), identity.end(), 0);
    return sorted == identity;
}

// Whatever a test selected, the next one starts from the built-in pair.
class TableSelection : public ::testing::Test {
  protected:
    void TearDown() override { select_code_tables(ebcdic_to_ascii_table, ascii_to_ebcdic_table); }

    static table translated(table bytes, translation_mode mode)
    {
        translate_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), mode);
        return bytes;
    }
};

TEST(CodePages, TheLatinOnePagesAreAllThere)
{
    for (int number : {37, 273, 277, 278, 280, 284, 297, 500, 871, 1047}) {
        const code_page_tables* page = find_code_page(number);
        ASSERT_NE(page, nullptr) << number;
        EXPECT_EQ(page->number, number);
        EXPECT_EQ(code_page_refusal(number), nullptr) << number;
    }
}

TEST(CodePages, TheTwoTablesOfEachPageArePermutationsAndInverses)
{
    for (int i = 0; i < code_page_count; ++i) {
        const code_page_tables& page = code_pages[i];
        EXPECT_TRUE(is_permutation(copy_of(page.to_latin1))) << page.name;
        for (int byte = 0; byte < 256; ++byte)
            EXPECT_EQ(page.from_latin1[page.to_latin1[byte]], byte) << page.name << " " << byte;
    }
}

TEST(CodePages, PagesThatAreNotOneToOneAreRefusedWithAReason)
{
    for (int number : {285, 1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148, 1149}) {
        EXPECT_EQ(find_code_page(number), nullptr) << number;
        const char* reason = code_page_refusal(number);
        ASSERT_NE(reason, nullptr) << number;
        EXPECT_NE(std::strstr(reason, "ISO-8859-1"), nullptr) << reason;
    }
    EXPECT_STREQ(code_page_refusal(1140),
                 "its byte 0x9F is U+20AC, which ISO-8859-1 does not have");
    EXPECT_EQ(find_code_page(437), nullptr);
    EXPECT_EQ(code_page_refusal(437), nullptr);
}

#ifndef _WIN32
// Whether this system's iconv converts between the page and ISO-8859-1. The
// generator asked the build host's, so a build host always does; a target
// run under an emulator may lack the converter modules.
bool iconv_has(const char* name)
{
    iconv_t converter = iconv_open("ISO-8859-1", name);
    if (converter == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(converter);
    return true;
}

// One byte through one of glibc's converters: the bytes it becomes, empty
// when the converter refuses it.
std::string iconv_byte(const char* to, const char* from, unsigned char byte)
{
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
        return {};
    }
    char input[1] = {static_cast<char>(byte)};
    char output[8];
    char* in = input;
    char* out = output;
    std::size_t in_left = 1;
    std::size_t out_left = sizeof output;
    std::size_t result = iconv(converter, &in, &in_left, &out, &out_left);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1) || in_left != 0)
        return {};
    return std::string(output, out);
}

TEST(CodePages, EveryByteOfEveryPageAgreesWithIconv)
{
    if (!iconv_has("IBM037"))
        GTEST_SKIP() << "this system's iconv has no converter for IBM037";
    for (int i = 0; i < code_page_count; ++i) {
        const code_page_tables& page = code_pages[i];
        for (int byte = 0; byte < 256; ++byte) {
            auto value = static_cast<unsigned char>(byte);
            EXPECT_EQ(iconv_byte("ISO-8859-1", page.name, value),
                      std::string(1, static_cast<char>(page.to_latin1[byte])))
                << page.name << " byte " << byte;
            EXPECT_EQ(iconv_byte(page.name, "ISO-8859-1", value),
                      std::string(1, static_cast<char>(page.from_latin1[byte])))
                << page.name << " from ISO-8859-1 byte " << byte;
        }
    }
}

TEST(CodePages, IconvConfirmsEveryRefusal)
{
    if (!iconv_has("IBM037"))
        GTEST_SKIP() << "this system's iconv has no converter for IBM037";
    for (int i = 0; i < refused_code_page_count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "IBM%03d", refused_code_pages[i].number);
        int converted = 0;
        for (int byte = 0; byte < 256; ++byte)
            converted +=
                iconv_byte("ISO-8859-1", name, static_cast<unsigned char>(byte)).size() == 1;
        EXPECT_LT(converted, 256) << name;
    }
}
#endif

// What --nl must do to a pair of tables, whatever the pair.
void expect_nl_is_line_feed(const table& to_ascii, const table& to_ebcdic, const char* what)
{
    table nl_to_ascii = to_ascii;
    table nl_to_ebcdic = to_ebcdic;
    make_nl_line_feed(nl_to_ascii.data(), nl_to_ebcdic.data());
    int line_feed = to_ebcdic[0x0A]; // the EBCDIC byte LF became
    int from_nl = to_ascii[0x15];    // what NL became
    EXPECT_EQ(nl_to_ascii[0x15], 0x0A) << what;
    EXPECT_EQ(nl_to_ascii[line_feed], from_nl) << what;
    EXPECT_EQ(nl_to_ebcdic[0x0A], 0x15) << what;
    EXPECT_EQ(nl_to_ebcdic[from_nl], line_feed) << what;
    for (int byte = 0; byte < 256; ++byte) {
        if (byte != 0x15 && byte != line_feed) {
            EXPECT_EQ(nl_to_ascii[byte], to_ascii[byte]) << what << " EBCDIC " << byte;
        }
        if (byte != 0x0A && byte != from_nl) {
            EXPECT_EQ(nl_to_ebcdic[byte], to_ebcdic[byte]) << what << " ASCII " << byte;
        }
        // Each round trip ends where it ended without --nl.
        EXPECT_EQ(nl_to_ascii[nl_to_ebcdic[byte]], to_ascii[to_ebcdic[byte]])
            << what << " ASCII " << byte;
    }
    EXPECT_TRUE(is_permutation(nl_to_ebcdic)) << what;
    EXPECT_EQ(is_permutation(nl_to_ascii), is_permutation(to_ascii)) << what;
}

TEST(NlAsLineFeed, SwapsTheTwoEntriesOfEveryPair)
{
    expect_nl_is_line_feed(copy_of(ebcdic_to_ascii_table), copy_of(ascii_to_ebcdic_table),
                           "built-in");
    for (int i = 0; i < code_page_count; ++i)
        expect_nl_is_line_feed(copy_of(code_pages[i].to_latin1), copy_of(code_pages[i].from_latin1),
                               code_pages[i].name);
}

TEST(NlAsLineFeed, BuiltInPairKeepsItsOnlyLossAtShiftOut)
{
    table to_ascii = copy_of(ebcdic_to_ascii_table);
    table to_ebcdic = copy_of(ascii_to_ebcdic_table);
    make_nl_line_feed(to_ascii.data(), to_ebcdic.data());
    // NL and LF, and EBCDIC LF and NEL (0x85), trade places.
    EXPECT_EQ(to_ascii[0x15], 0x0A);
    EXPECT_EQ(to_ascii[0x25], 0x85);
    EXPECT_EQ(to_ebcdic[0x0A], 0x15);
    EXPECT_EQ(to_ebcdic[0x85], 0x25);
    // Shift out (0x0E) still becomes 0x1E, and nothing becomes 0x0E.
    EXPECT_EQ(to_ascii[0x0E], 0x1E);
    EXPECT_EQ(std::count(to_ascii.begin(), to_ascii.end(), 0x0E), 0);
    for (int ascii = 0; ascii < 256; ++ascii)
        EXPECT_EQ(to_ascii[to_ebcdic[ascii]], ascii == 0x0E ? 0x1E : ascii) << ascii;
}

TEST_F(TableSelection, TranslateBufferUsesTheSelectedPage)
{
    const code_page_tables* page = find_code_page(37);
    ASSERT_NE(page, nullptr);
    table every_byte(256);
    std::iota(every_byte.begin(), every_byte.end(), 0);
    use_code_page(page, false);
    EXPECT_EQ(translated(every_byte, EBCDIC_TO_ASCII), copy_of(page->to_latin1));
    EXPECT_EQ(translated(every_byte, ASCII_TO_EBCDIC), copy_of(page->from_latin1));
    // "[!|]" and the cent sign in code page 037.
    EXPECT_EQ(translated({0xBA, 0x5A, 0x4F, 0xBB, 0x4A}, EBCDIC_TO_ASCII),
              (table{'[', '!', '|', ']', 0xA2}));

    use_code_page(page, true);
    EXPECT_EQ(translated({0xC1, 0x15, 0xC2, 0x25}, EBCDIC_TO_ASCII), (table{'A', 0x0A, 'B', 0x85}));
    EXPECT_EQ(translated({'A', 0x0A}, ASCII_TO_EBCDIC), (table{0xC1, 0x15}));

    use_code_page(nullptr, true);
    EXPECT_EQ(translated({0x15, 0x25, 0x5A}, EBCDIC_TO_ASCII), (table{0x0A, 0x85, ']'}));

    use_code_page(nullptr, false);
    EXPECT_EQ(translated(every_byte, EBCDIC_TO_ASCII), copy_of(ebcdic_to_ascii_table));
    EXPECT_EQ(translated(every_byte, ASCII_TO_EBCDIC), copy_of(ascii_to_ebcdic_table));
}

} // namespace
