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

// Copies the library's 256-entry table into a vector the test may change; the pointer must reach
// at least 256 bytes, the only length that is read.
table copy_of(const unsigned char* entries)
{
    return table(entries, entries + 256);
}

// Sorting a copy and comparing it with 0 to 255 finds any byte listed twice, since a duplicate
// leaves some other value out and the sorted copy then differs from the identity.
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
    // select_code_tables puts the built-in pair back after each test, so a page or an NL swap
    // chosen by one test never changes what translate_buffer does in the next.
    void TearDown() override { select_code_tables(ebcdic_to_ascii_table, ascii_to_ebcdic_table); }

    // The bytes are taken by value and translated in place with whatever tables are selected at
    // that moment, so the caller's vector stays as it was.
    static table translated(table bytes, translation_mode mode)
    {
        translate_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), mode);
        return bytes;
    }
};

// The pair of tables of a page that maps onto ISO-8859-1.
struct latin1_pair {
    // Both tables have 256 entries, the room latin1_tables fills through the two data pointers.
    table to_latin1 = table(256);
    table from_latin1 = table(256);
};

// latin1_tables writes the page's two tables straight into the pair's vectors.
latin1_pair latin1_pair_of(const code_page_tables& page)
{
    latin1_pair pair;
    latin1_tables(page, pair.to_latin1.data(), pair.from_latin1.data());
    return pair;
}

TEST(CodePages, TheLatinOnePagesAreAllThere)
{
    // Each number here must name a page that also maps one to one onto ISO-8859-1, so its refusal
    // is null.
    for (int number : {37, 273, 277, 278, 280, 284, 285, 297, 500, 871, 1047}) {
        const code_page_tables* page = find_code_page(number);
        ASSERT_NE(page, nullptr) << number;
        EXPECT_EQ(page->number, number);
        EXPECT_EQ(page->latin1_refusal, nullptr) << number;
        // code_page_characters must hand out the very array the page record holds.
        EXPECT_EQ(code_page_characters(number), page->characters);
    }
}

TEST(CodePages, TheTwoTablesOfEachLatinOnePageArePermutationsAndInverses)
{
    // Pages with a refusal are skipped: their characters do not all fit in one byte of ISO-8859-1.
    for (int i = 0; i < code_page_count; ++i) {
        const code_page_tables& page = code_pages[i];
        if (page.latin1_refusal != nullptr)
            continue;
        latin1_pair pair = latin1_pair_of(page);
        EXPECT_TRUE(is_permutation(pair.to_latin1)) << page.name;
        for (int byte = 0; byte < 256; ++byte) {
            // to_latin1 must equal the page's characters, so every character of such a page is
            // below 256; from_latin1 must undo it: if byte 0x5A becomes 0x21, then
            // from_latin1[0x21] is 0x5A.
            EXPECT_EQ(pair.to_latin1[byte], page.characters[byte]) << page.name << " " << byte;
            EXPECT_EQ(pair.from_latin1[pair.to_latin1[byte]], byte) << page.name << " " << byte;
        }
    }
}

TEST(CodePages, PagesThatAreNotOneToOneNeedUtf8AndSayWhy)
{
    for (int number : {290,  420,  424,  870,  875,  1025, 1026, 1112, 1122, 1123, 1140, 1141, 1142,
                       1143, 1144, 1145, 1146, 1147, 1148, 1149, 1153, 1154, 1156, 1158, 1164}) {
        const code_page_tables* page = find_code_page(number);
        ASSERT_NE(page, nullptr) << number;
        ASSERT_NE(page->latin1_refusal, nullptr) << number;
        EXPECT_NE(std::strstr(page->latin1_refusal, "ISO-8859-1"), nullptr) << number;
    }
    // The refusal names the first byte that has no ISO-8859-1 character, which the command's error
    // message then shows.
    EXPECT_STREQ(find_code_page(1140)->latin1_refusal,
                 "its byte 0x9F is U+20AC, which ISO-8859-1 does not have");
    EXPECT_STREQ(find_code_page(424)->latin1_refusal,
                 "its byte 0x41 is U+05D0, which ISO-8859-1 does not have");
    // A number that is no page of this build, such as 437, is unknown to both lookups.
    EXPECT_EQ(find_code_page(437), nullptr);
    EXPECT_EQ(code_page_characters(437), nullptr);
}

TEST(CodePages, EveryPageGivesEachCharacterToOneByteAtMost)
{
    for (int i = 0; i < code_page_count; ++i) {
        // Unassigned bytes are left out, so several of them do not count as one character given
        // twice.
        std::vector<std::uint32_t> assigned;
        for (std::uint32_t character : code_pages[i].characters)
            if (character != unassigned_character)
                assigned.push_back(character);
        std::sort(assigned.begin(), assigned.end());
        // After sorting, any character given to two bytes sits next to itself, which adjacent_find
        // reports.
        EXPECT_EQ(std::adjacent_find(assigned.begin(), assigned.end()), assigned.end())
            << code_pages[i].name;
        // The largest assigned character must stay within U+FFFF.
        EXPECT_LE(assigned.back(), 0xFFFFu) << code_pages[i].name;
    }
}

// Characters a reader of IBM's charts can check by eye, on every kind of page.
TEST(CodePages, WellKnownCharactersAreWhereIbmPutsThem)
{
    struct known {
        int number;
        unsigned char byte;
        std::uint32_t character;
    };
    const known cases[] = {
        {37, 0xBA, '['},
        {37, 0x5A, '!'},
        {37, 0x4A, 0xA2},
        {500, 0x4A, '['},
        {1047, 0xAD, '['},
        {1047, 0x15, 0x85},
        {1047, 0x25, 0x0A},
        {273, 0x4A, 0xC4},
        {273, 0x9F, 0xA4},
        {1141, 0x9F, 0x20AC},
        {1141, 0x4A, 0xC4},
        {1141, 0xC0, 0xE4},
        {1141, 0x5A, 0xDC},
        {1141, 0xA1, 0xDF},
        {1140, 0x9F, 0x20AC},
        {1142, 0x5A, 0x20AC},
        {1148, 0x9F, 0x20AC},
        {285, 0x5B, 0xA3},
        {285, 0xA1, 0xAF},
        {424, 0x41, 0x05D0},
        {424, 0x71, 0x05EA},
        {420, 0x42, 0x0651},
        {290, 0x81, 0xFF71},
        {290, 0x62, 'a'},
        {875, 0x41, 0x0391},
        {1025, 0x42, 0x0452},
        {870, 0x44, 0x0163},
        {1026, 0x5A, 0x011E},
        {1112, 0x42, 0x0161},
        {1153, 0x9F, 0x20AC},
        // The two glibc swaps, as IBM has them and as glibc's euro pages do.
        {278, 0x71, '\\'},
        {278, 0xE0, 0xC9},
        {1143, 0x71, '\\'},
        {1143, 0xE0, 0xC9},
        {871, 0x4A, 0xDE},
        {871, 0xC0, 0xFE},
        {1149, 0x4A, 0xDE},
        {1149, 0xC0, 0xFE},
    };
    // A page missing from the build stops the test here instead of reading through a null pointer.
    for (const known& entry : cases) {
        const std::uint32_t* characters = code_page_characters(entry.number);
        ASSERT_NE(characters, nullptr) << entry.number;
        EXPECT_EQ(characters[entry.byte], entry.character)
            << entry.number << " byte " << int{entry.byte};
    }
    // Unassigned bytes of the pages that have them.
    EXPECT_EQ(code_page_characters(290)[0x57], unassigned_character);
    EXPECT_EQ(code_page_characters(420)[0x53], unassigned_character);
    EXPECT_EQ(code_page_characters(424)[0x70], unassigned_character);
}

#ifndef _WIN32
// Whether this system's iconv converts between the page and ISO-8859-1. The
// generator asked the build host's, so a build host always does; a target
// run under an emulator may lack the converter modules.
bool iconv_has(const char* name)
{
    // iconv_open returns (iconv_t)-1 when it has no converter for the pair; a converter that does
    // open is closed straight away.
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
    // A converter that fails to open here fails the test, since iconv_has has already said the
    // page is there.
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
        return {};
    }
    // One input byte and eight output bytes, enough for the four bytes of one UTF-32 character.
    char input[1] = {static_cast<char>(byte)};
    char output[8];
    char* in = input;
    char* out = output;
    std::size_t in_left = 1;
    std::size_t out_left = sizeof output;
    // iconv moves out past what it wrote, so std::string(output, out) holds exactly the converted
    // bytes.
    std::size_t result = iconv(converter, &in, &in_left, &out, &out_left);
    iconv_close(converter);
    // An error, or an input byte left unconverted, reads as a refusal: the empty string.
    if (result == static_cast<std::size_t>(-1) || in_left != 0)
        return {};
    return std::string(output, out);
}

// The character of a byte in glibc's converter of a page, or
// unassigned_character when glibc refuses the byte.
std::uint32_t glibc_character(const char* name, unsigned char byte)
{
    std::string utf32 = iconv_byte("UTF-32BE", name, byte);
    // UTF-32BE gives four bytes per character; any other count means glibc refused the byte.
    if (utf32.size() != 4)
        return unassigned_character;
    std::uint32_t character = 0;
    // The four big-endian bytes fold into one value: 00 00 20 AC gives 0x20AC.
    for (char unit : utf32)
        character = character << 8 | static_cast<unsigned char>(unit);
    return character;
}

const glibc_difference* listed_difference(int number, int byte)
{
    // A linear search over the listed differences, matched on page number and byte together.
    for (int i = 0; i < glibc_difference_count; ++i)
        if (glibc_differences[i].number == number && glibc_differences[i].byte == byte)
            return &glibc_differences[i];
    return nullptr;
}

TEST(CodePages, EveryByteOfEveryPageAgreesWithIconvBarTheListedDifferences)
{
    // Without IBM037 the system is taken to have no EBCDIC converters and the test is skipped;
    // after that, a single missing page is a failure.
    if (!iconv_has("IBM037"))
        GTEST_SKIP() << "this system's iconv has no converter for IBM037";
    for (int i = 0; i < code_page_count; ++i) {
        const code_page_tables& page = code_pages[i];
        if (!iconv_has(page.name)) {
            ADD_FAILURE() << "this system's iconv has no converter for " << page.name;
            continue;
        }
        for (int byte = 0; byte < 256; ++byte) {
            const glibc_difference* difference = listed_difference(page.number, byte);
            std::uint32_t glibc = glibc_character(page.name, static_cast<unsigned char>(byte));
            // A listed difference is checked three ways: the table keeps IBM's character, glibc
            // gives the listed one, and the two must differ, so an entry glibc no longer disagrees
            // with fails.
            if (difference != nullptr) {
                EXPECT_EQ(page.characters[byte], difference->ibm) << page.name << " " << byte;
                EXPECT_EQ(glibc, difference->glibc) << page.name << " " << byte;
                EXPECT_NE(glibc, difference->ibm) << page.name << " " << byte;
            } else {
                // Every other byte must match glibc exactly, unassigned_character included where
                // glibc refuses the byte.
                EXPECT_EQ(page.characters[byte], glibc) << page.name << " byte " << byte;
            }
        }
    }
}

TEST(CodePages, LatinOneTablesAgreeWithIconvBarTheListedDifferences)
{
    if (!iconv_has("IBM037"))
        GTEST_SKIP() << "this system's iconv has no converter for IBM037";
    for (int i = 0; i < code_page_count; ++i) {
        const code_page_tables& page = code_pages[i];
        if (page.latin1_refusal != nullptr)
            continue;
        latin1_pair pair = latin1_pair_of(page);
        for (int byte = 0; byte < 256; ++byte) {
            auto value = static_cast<unsigned char>(byte);
            // Page to ISO-8859-1: checked unless this page byte is a listed difference.
            if (listed_difference(page.number, byte) == nullptr) {
                EXPECT_EQ(iconv_byte("ISO-8859-1", page.name, value),
                          std::string(1, static_cast<char>(pair.to_latin1[byte])))
                    << page.name << " byte " << byte;
            }
            // ISO-8859-1 to page: skipped when the page byte it lands on is a listed difference,
            // since glibc would map that Latin-1 byte elsewhere.
            if (listed_difference(page.number, pair.from_latin1[byte]) == nullptr) {
                EXPECT_EQ(iconv_byte(page.name, "ISO-8859-1", value),
                          std::string(1, static_cast<char>(pair.from_latin1[byte])))
                    << page.name << " from ISO-8859-1 byte " << byte;
            }
        }
    }
}

TEST(CodePages, IconvConfirmsEveryRefusal)
{
    if (!iconv_has("IBM037"))
        GTEST_SKIP() << "this system's iconv has no converter for IBM037";
    for (int i = 0; i < code_page_count; ++i) {
        if (code_pages[i].latin1_refusal == nullptr)
            continue;
        // Counts the bytes glibc turns into one ISO-8859-1 byte; fewer than all 256 confirms the
        // refusal.
        int converted = 0;
        for (int byte = 0; byte < 256; ++byte)
            converted +=
                iconv_byte("ISO-8859-1", code_pages[i].name, static_cast<unsigned char>(byte))
                    .size() == 1;
        EXPECT_LT(converted, 256) << code_pages[i].name;
    }
}
#endif

// What --nl must do to a pair of tables, whatever the pair.
void expect_nl_is_line_feed(const table& to_ascii, const table& to_ebcdic, const char* what)
{
    table nl_to_ascii = to_ascii;
    table nl_to_ebcdic = to_ebcdic;
    make_nl_line_feed(nl_to_ascii.data(), nl_to_ebcdic.data());
    // For the built-in pair, LF goes out as EBCDIC 0x25 and NL (0x15) comes back as 0x85, so
    // line_feed is 0x25 and from_nl is 0x85.
    int line_feed = to_ebcdic[0x0A]; // the EBCDIC byte LF became
    int from_nl = to_ascii[0x15];    // what NL became
    // After the swap, NL reads as LF, and the EBCDIC byte that LF used to become reads as what NL
    // was; the ASCII side swaps the same two entries.
    EXPECT_EQ(nl_to_ascii[0x15], 0x0A) << what;
    EXPECT_EQ(nl_to_ascii[line_feed], from_nl) << what;
    EXPECT_EQ(nl_to_ebcdic[0x0A], 0x15) << what;
    EXPECT_EQ(nl_to_ebcdic[from_nl], line_feed) << what;
    // Every byte other than the two swapped ones keeps its entry in both tables.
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
    // The ASCII-to-EBCDIC table stays a permutation; the other one is a permutation only if it was
    // one before, and the built-in pair's is not.
    EXPECT_TRUE(is_permutation(nl_to_ebcdic)) << what;
    EXPECT_EQ(is_permutation(nl_to_ascii), is_permutation(to_ascii)) << what;
}

TEST(NlAsLineFeed, SwapsTheTwoEntriesOfEveryPair)
{
    // First the built-in pair, then the pair of every page that maps onto ISO-8859-1.
    expect_nl_is_line_feed(copy_of(ebcdic_to_ascii_table), copy_of(ascii_to_ebcdic_table),
                           "built-in");
    for (int i = 0; i < code_page_count; ++i) {
        if (code_pages[i].latin1_refusal != nullptr)
            continue;
        latin1_pair pair = latin1_pair_of(code_pages[i]);
        expect_nl_is_line_feed(pair.to_latin1, pair.from_latin1, code_pages[i].name);
    }
}

TEST(NlAsLineFeed, BuiltInPairKeepsItsOnlyLossAtShiftOut)
{
    // Copies, so make_nl_line_feed leaves the library's tables as they are.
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
    // With nothing reading as 0x0E, the ASCII-to-EBCDIC-to-ASCII round trip returns every byte
    // except 0x0E, which comes back as 0x1E.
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
    // With false, NL and LF stay as the page has them, so every byte in each direction must match
    // the page's Latin-1 tables.
    use_code_page(page, false);
    latin1_pair pair = latin1_pair_of(*page);
    EXPECT_EQ(translated(every_byte, EBCDIC_TO_ASCII), pair.to_latin1);
    EXPECT_EQ(translated(every_byte, ASCII_TO_EBCDIC), pair.from_latin1);
    // "[!|]" and the cent sign in code page 037.
    EXPECT_EQ(translated({0xBA, 0x5A, 0x4F, 0xBB, 0x4A}, EBCDIC_TO_ASCII),
              (table{'[', '!', '|', ']', 0xA2}));

    // With true, NL and LF swap in the page's tables: 0x15 reads as LF, 0x25 reads as 0x85, and LF
    // is written as 0x15.
    use_code_page(page, true);
    EXPECT_EQ(translated({0xC1, 0x15, 0xC2, 0x25}, EBCDIC_TO_ASCII), (table{'A', 0x0A, 'B', 0x85}));
    EXPECT_EQ(translated({'A', 0x0A}, ASCII_TO_EBCDIC), (table{0xC1, 0x15}));

    // A null page goes back to the built-in pair, here with the swap; 0x5A reads as ']' there, not
    // as the '!' of code page 037.
    use_code_page(nullptr, true);
    EXPECT_EQ(translated({0x15, 0x25, 0x5A}, EBCDIC_TO_ASCII), (table{0x0A, 0x85, ']'}));

    // Without the swap the built-in tables are used exactly as they are.
    use_code_page(nullptr, false);
    EXPECT_EQ(translated(every_byte, EBCDIC_TO_ASCII), copy_of(ebcdic_to_ascii_table));
    EXPECT_EQ(translated(every_byte, ASCII_TO_EBCDIC), copy_of(ascii_to_ebcdic_table));
}

} // namespace
