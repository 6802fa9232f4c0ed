// The fields unit: copybooks to layouts, values both ways, rows both ways.
#include "copybook.h"
#include "fast_values.h"
#include "field_kernels.h"
#include "rows.h"
#include "values.h"

#include "Generic7.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Two hex digits per byte, so "F1F2" gives 0xF1 0xF2; a lone last digit is ignored.
std::vector<unsigned char> bytes_of(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string hex_of(const unsigned char* bytes, std::size_t count)
{
    // Upper-case digits, so the result compares with the tests' hex literals.
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

const text_page& builtin_page()
{
    // Built once, on first use, from the built-in tables, and shared by every test that reads
    // text.
    static std::unique_ptr<text_page> page = [] {
        auto made = std::make_unique<text_page>();
        text_page_from_latin1(ebcdic_to_ascii_table, ascii_to_ebcdic_table, *made);
        return made;
    }();
    return *page;
}

// The arguments follow field_shape's order: kind, sign, digits, scale, and size in bytes.
field_shape shape(field_kind kind, sign_mode sign, int digits, int scale, std::uint32_t size)
{
    return {kind, sign, digits, scale, size};
}

struct value_case {
    field_shape shape;
    const char* hex;
    const char* text;
};

// Each value both ways: the bytes decode to the text, the text encodes to the
// bytes, as IBM COBOL writes them.
const value_case value_cases[] = {
    {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), "F1F2F3", "123"},
    {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), "F0F0F0", "0"},
    {shape(FIELD_ZONED, SIGN_TRAILING, 3, 0, 3), "F1F2C3", "123"},
    {shape(FIELD_ZONED, SIGN_TRAILING, 3, 0, 3), "F1F2D3", "-123"},
    {shape(FIELD_ZONED, SIGN_TRAILING, 2, 0, 2), "F0D0", "-0"},
    {shape(FIELD_ZONED, SIGN_NONE, 5, 2, 5), "F0F0F1F5F0", "1.50"},
    {shape(FIELD_ZONED, SIGN_TRAILING, 5, 2, 5), "F0F0F0F0D5", "-0.05"},
    {shape(FIELD_ZONED, SIGN_LEADING, 3, 0, 3), "D1F2F3", "-123"},
    {shape(FIELD_ZONED, SIGN_LEADING_SEPARATE, 3, 0, 4), "4EF1F2F3", "123"},
    {shape(FIELD_ZONED, SIGN_TRAILING_SEPARATE, 3, 0, 4), "F1F2F360", "-123"},
    {shape(FIELD_ZONED, SIGN_NONE, 3, 6, 3), "F1F2F3", "0.000123"}, // PPP999
    {shape(FIELD_ZONED, SIGN_TRAILING, 31, 0, 31),
     "F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9D9",
     "-9999999999999999999999999999999"},
    {shape(FIELD_PACKED, SIGN_TRAILING, 5, 0, 3), "12345C", "12345"},
    {shape(FIELD_PACKED, SIGN_TRAILING, 5, 0, 3), "12345D", "-12345"},
    {shape(FIELD_PACKED, SIGN_NONE, 5, 0, 3), "12345F", "12345"},
    {shape(FIELD_PACKED, SIGN_TRAILING, 4, 0, 3), "01234C", "1234"},
    {shape(FIELD_PACKED, SIGN_TRAILING, 1, 0, 1), "0D", "-0"},
    {shape(FIELD_PACKED, SIGN_TRAILING, 5, 2, 3), "00150C", "1.50"},
    {shape(FIELD_PACKED, SIGN_NONE, 3, -2, 2), "123F", "12300"}, // 999PP
    {shape(FIELD_PACKED, SIGN_TRAILING, 31, 0, 16), "9999999999999999999999999999999C",
     "9999999999999999999999999999999"},
    {shape(FIELD_PACKED, SIGN_TRAILING, 31, 31, 16), "0000000000000000000000000000001D",
     "-0.0000000000000000000000000000001"},
    {shape(FIELD_BINARY, SIGN_TRAILING, 4, 0, 2), "FFFF", "-1"},
    {shape(FIELD_BINARY, SIGN_TRAILING, 4, 0, 2), "270F", "9999"},
    {shape(FIELD_BINARY, SIGN_NONE, 4, 0, 2), "0000", "0"},
    {shape(FIELD_BINARY, SIGN_TRAILING, 9, 2, 4), "FFFFFF6A", "-1.50"},
    {shape(FIELD_BINARY, SIGN_TRAILING, 18, 0, 8), "0DE0B6B3A763FFFF", "999999999999999999"},
    {shape(FIELD_BINARY, SIGN_TRAILING, 18, 0, 8), "F21F494C589C0001", "-999999999999999999"},
    {shape(FIELD_NATIVE, SIGN_TRAILING, 18, 0, 8), "8000000000000000", "-9223372036854775808"},
    {shape(FIELD_NATIVE, SIGN_TRAILING, 18, 0, 8), "7FFFFFFFFFFFFFFF", "9223372036854775807"},
    {shape(FIELD_NATIVE, SIGN_NONE, 18, 0, 8), "FFFFFFFFFFFFFFFF", "18446744073709551615"},
    {shape(FIELD_NATIVE, SIGN_TRAILING, 4, 0, 2), "8000", "-32768"},
    {shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 4), "41100000", "1"},
    {shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 4), "C1100000", "-1"},
    {shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 4), "42640000", "100"},
    {shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 4), "40800000", "0.5"},
    {shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 4), "00000000", "0"},
    {shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 8), "4110000000000000", "1"},
    {shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 8), "C23E800000000000", "-62.5"},
    {shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 8), "0010000000000000",
     "0.000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "53976053469340278908664699142502497319475002277726758656398146688553698769765169"
     "11232192189670180141600342058716343539748121936841769966683533127360661296734178"
     "9044439792633056640625"}, // the smallest: 16^-65
};

TEST(FieldValues, DecodeBothWays)
{
    for (const value_case& c : value_cases) {
        std::vector<unsigned char> bytes = bytes_of(c.hex);
        // The hex must give exactly the field's size, or the case itself is miswritten.
        ASSERT_EQ(bytes.size(), c.shape.size) << c.hex;
        char text[longest_number_text];
        // The decoder returns the text's length, or a negative value when the bytes hold no value;
        // for "F1F2D3" with a trailing sign, the D zone of the last byte makes it -123.
        int length = decode_number(c.shape, bytes.data(), text);
        ASSERT_GE(length, 0) << c.hex;
        EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), c.text) << c.hex;
        // Filled with 0xEE so that any byte the encoder leaves unwritten shows in the hex and
        // fails the comparison.
        std::vector<unsigned char> encoded(c.shape.size, 0xEE);
        std::string value = c.text;
        ASSERT_EQ(encode_number(c.shape, value.data(), value.size(), encoded.data()), ENCODED)
            << c.text;
        EXPECT_EQ(hex_of(encoded.data(), encoded.size()), c.hex) << c.text;
    }
}

TEST(FieldValues, EverySignNibble)
{
    // Packed and zoned alike: A, C, E, F positive, B and D negative, the
    // digits 0 to 9 no sign. An unsigned field refuses a negative sign.
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
        // Nibbles 0xA to 0xF are signs and 0 to 9 are digits; only 0xB and 0xD are negative.
        bool sign = nibble >= 0xA;
        bool negative = nibble == 0xB || nibble == 0xD;
        // Packed 0x01 0x2n holds the digits 1 and 2 with n as the sign nibble; zoned 0xF1 followed
        // by 0xn2 puts n in the zone of the last byte.
        unsigned char packed[2] = {0x01, static_cast<unsigned char>(0x20 | nibble)};
        unsigned char zoned[2] = {0xF1, static_cast<unsigned char>(nibble << 4 | 2)};
        for (sign_mode mode : {SIGN_TRAILING, SIGN_NONE}) {
            char text[longest_number_text];
            // Nibble 0xD gives -12 with a trailing sign and a refusal when the field is unsigned;
            // nibble 5 is refused either way.
            bool valid = sign && !(negative && mode == SIGN_NONE);
            std::string expected = negative ? "-12" : "12";
            int length = decode_number(shape(FIELD_PACKED, mode, 3, 0, 2), packed, text);
            EXPECT_EQ(length >= 0, valid) << nibble;
            if (valid) {
                EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), expected);
            }
            length = decode_number(shape(FIELD_ZONED, mode, 2, 0, 2), zoned, text);
            EXPECT_EQ(length >= 0, valid) << nibble;
            if (valid) {
                EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), expected);
            }
        }
    }
}

TEST(FieldValues, BytesThatAreNoValue)
{
    const value_case cases[] = {
        {shape(FIELD_ZONED, SIGN_NONE, 2, 0, 2), "F1FA", ""},     // digit nibble A
        {shape(FIELD_ZONED, SIGN_NONE, 2, 0, 2), "40F2", ""},     // a blank
        {shape(FIELD_ZONED, SIGN_TRAILING, 2, 0, 2), "F102", ""}, // zone 0 as the sign
        {shape(FIELD_ZONED, SIGN_TRAILING, 2, 0, 2), "C1F2", ""}, // a sign not at its place
        {shape(FIELD_ZONED, SIGN_TRAILING_SEPARATE, 2, 0, 3), "F1F2F3", ""},
        {shape(FIELD_PACKED, SIGN_TRAILING, 3, 0, 2), "1A3C", ""}, // digit nibble A
        {shape(FIELD_PACKED, SIGN_TRAILING, 3, 0, 2), "1234", ""}, // sign nibble 4
        {shape(FIELD_PACKED, SIGN_TRAILING, 2, 0, 2), "123C", ""}, // padding nibble not 0
    };
    for (const value_case& c : cases) {
        std::vector<unsigned char> bytes = bytes_of(c.hex);
        char text[longest_number_text];
        // Each one is refused with -1.
        EXPECT_EQ(decode_number(c.shape, bytes.data(), text), -1) << c.hex;
    }
}

TEST(FieldValues, TextsThatCannotBeWritten)
{
    struct refusal {
        field_shape shape;
        const char* text;
        encode_status status;
    };
    // PIC 999 has no room for "1234", and an unsigned field takes no "-1". The binary field is
    // held to its PICTURE's four digits, while the native one is held to what two signed bytes can
    // store, so 32768 is out of range for it.
    const refusal cases[] = {
        {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), "1234", ENCODE_TOO_MANY_DIGITS},
        {shape(FIELD_ZONED, SIGN_NONE, 3, 2, 3), "1.234", ENCODE_TOO_MANY_DECIMALS},
        {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), "-1", ENCODE_NEGATIVE},
        {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), "1e3", ENCODE_NOT_A_NUMBER},
        {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), "", ENCODE_NOT_A_NUMBER},
        {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), " 1", ENCODE_NOT_A_NUMBER},
        {shape(FIELD_PACKED, SIGN_NONE, 3, -2, 2), "12345", ENCODE_TOO_MANY_DECIMALS},
        {shape(FIELD_BINARY, SIGN_TRAILING, 4, 0, 2), "10000", ENCODE_TOO_MANY_DIGITS},
        {shape(FIELD_NATIVE, SIGN_TRAILING, 4, 0, 2), "32768", ENCODE_OUT_OF_RANGE},
        {shape(FIELD_NATIVE, SIGN_NONE, 18, 0, 8), "18446744073709551616", ENCODE_OUT_OF_RANGE},
    };
    for (const refusal& c : cases) {
        unsigned char out[16];
        std::string text = c.text;
        EXPECT_EQ(encode_number(c.shape, text.data(), text.size(), out), c.status) << c.text;
    }
    // Decimals beyond the PICTURE's are taken when they are zeros.
    unsigned char out[3];
    // "1.230" in PIC 9V99: the third decimal is 0, so it is dropped and the bytes are those of
    // 1.23.
    EXPECT_EQ(encode_number(shape(FIELD_ZONED, SIGN_NONE, 3, 2, 3), "1.230", 5, out), ENCODED);
    EXPECT_EQ(hex_of(out, 3), "F1F2F3");
}

TEST(FieldValues, HexFloatReadsTheNearestValue)
{
    unsigned char out[8];
    // 0.1 has no exact hexadecimal float; the encoder picks the nearest one.
    ASSERT_EQ(encode_number(shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 8), "0.1", 3, out),
              ENCODED);
    EXPECT_EQ(hex_of(out, 8), "401999999999999A");
    // Its exact text reads back as the same bytes.
    char text[longest_number_text];
    // The decoded text is the stored value written out exactly, so encoding it again must give the
    // same eight bytes.
    int length = decode_number(shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 8), out, text);
    unsigned char again[8];
    ASSERT_EQ(encode_number(shape(FIELD_HEX_FLOAT, SIGN_TRAILING, 0, 0, 8), text,
                            static_cast<std::size_t>(length), again),
              ENCODED);
    EXPECT_EQ(hex_of(again, 8), "401999999999999A");
}

TEST(FieldValues, TextThroughThePage)
{
    const text_page& page = builtin_page();
    // "Ab1" and two blanks; 0xE9 is Z in EBCDIC.
    std::vector<unsigned char> bytes = bytes_of("C182F14040");
    char out[16];
    // With false the trailing blanks are dropped; with true they stay.
    int length = decode_text(bytes.data(), 5, page, false, out);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), "Ab1");
    length = decode_text(bytes.data(), 5, page, true, out);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), "Ab1  ");
    // A NUL is data; a byte above 0x7F becomes two UTF-8 bytes.
    std::vector<unsigned char> more = bytes_of("00C1");
    length = decode_text(more.data(), 2, page, false, out);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), std::string("\0A", 2));
    unsigned char field[5];
    unsigned char scratch[8];
    // The text is padded to the field's five bytes with EBCDIC blanks; scratch is working room
    // that encode_text is given.
    EXPECT_EQ(encode_text("Ab1", 3, page, field, 5, scratch), ENCODED);
    EXPECT_EQ(hex_of(field, 5), "C182F14040");
    // Six characters do not fit a five-byte field; the euro sign has no byte in this page; a lone
    // 0xFF is not UTF-8.
    EXPECT_EQ(encode_text("Ab1234", 6, page, field, 5, scratch), ENCODE_TOO_LONG);
    EXPECT_EQ(encode_text("\xE2\x82\xAC", 3, page, field, 5, scratch), ENCODE_UNMAPPED);
    EXPECT_EQ(encode_text("\xFF", 1, page, field, 5, scratch), ENCODE_MALFORMED);
    // The built-in pair turns 0x0E and 0x1E into one character: both read as it.
    EXPECT_EQ(page.encoder.utf8[0x0E], page.encoder.utf8[0x1E]);
    EXPECT_EQ(page.encoder.length[0x0E], 1);
}

// ---- The copybook reader ----

const char* kind_name(field_kind kind)
{
    static const char* const names[] = {"group",  "text",   "zoned", "packed",
                                        "binary", "native", "float"};
    // The names follow field_kind's values in order, as the index requires.
    return names[kind];
}

// Every item, as "NAME kind offset+size" and what else it has.
std::string describe_layout(const copybook_layout& layout)
{
    std::string text;
    for (const layout_item& item : layout.items) {
        if (!text.empty())
            text += "; ";
        // Each item reads as "NAME kind offset+size", as in "AMOUNT packed 10+4 d7s2".
        text += (item.name.empty() ? "FILLER" : item.name) + " " + kind_name(item.kind) + " " +
                std::to_string(item.offset) + "+" + std::to_string(item.size);
        // Numbers add d<digits>s<scale>, then u when unsigned, and L, LS or TS for a leading,
        // leading separate or trailing separate sign; a trailing sign adds nothing.
        if (item.kind != FIELD_GROUP && item.kind != FIELD_TEXT)
            text += " d" + std::to_string(item.digits) + "s" + std::to_string(item.scale) +
                    (item.sign == SIGN_NONE ? "u" : "") + (item.sign == SIGN_LEADING ? "L" : "") +
                    (item.sign == SIGN_LEADING_SEPARATE ? "LS" : "") +
                    (item.sign == SIGN_TRAILING_SEPARATE ? "TS" : "");
        // Tables add x<max>, or x<min>-<max> when the count varies, as in x1-5.
        if (item.occurs)
            text += " x" +
                    (item.occurs_min != item.occurs_max ? std::to_string(item.occurs_min) + "-"
                                                        : std::string()) +
                    std::to_string(item.occurs_max);
        // depending_on and redefines are item indexes, with -1 for none; they print as "by NAME"
        // and "over NAME".
        if (item.depending_on >= 0)
            text += " by " + layout.items[item.depending_on].name;
        if (item.redefines >= 0)
            text += " over " + layout.items[item.redefines].name;
    }
    // The record's length ends the text, after " = ".
    return text + " = " + std::to_string(layout.length);
}

struct syntax_case {
    const char* what;
    const char* source;
    const char* layout;
};

// In the signs case, 9(3)PP reads as three digits at scale -2 and PP99 as two digits at scale 4,
// since each P moves the point by one place.
const syntax_case syntax_cases[] = {
    {"fixed format: sequence numbers, comments, columns 73 to 80 ignored",
     "000100 01  REC.                                                         IGNORED1\n"
     "000200*    A COMMENT LINE WITH 01 X PIC X.\n"
     "000300/    A PAGE EJECT COMMENT\n"
     "000400     05  NAME        PIC X(10).                                   IGNORED2\n"
     "000500     05  AMOUNT      PIC S9(5)V99 COMP-3.\n",
     "REC group 0+14; NAME text 0+10; AMOUNT packed 10+4 d7s2 = 14"},
    {"free format, without an 01 and with a floating comment",
     "05 CODE PIC X(2). *> the code\n05 QTY PIC 9(4) COMP.\n",
     "CODE text 0+2; QTY binary 2+2 d4s0u = 4"},
    {"a word continued in column 7",
     "       01  REC.\n"
     "           05  LONG-NA\n"
     "      -        ME PIC X(3).\n",
     "REC group 0+3; LONG-NAME text 0+3 = 3"},
    {"a literal continued in column 7",
     "       01  REC.\n"
     "           05  T PIC X(30) VALUE 'ABC\n"
     "      -    'DEF'.\n"
     "           05  U PIC X.\n",
     "REC group 0+31; T text 0+30; U text 30+1 = 31"},
    {"every usage",
     "01 R. 05 A PIC 9(4) BINARY. 05 B PIC S9(9) COMP-4. 05 C PIC S9(10) COMPUTATIONAL.\n"
     "05 D PIC S9(18) COMP-5. 05 E PIC 9(3) USAGE IS PACKED-DECIMAL. 05 F COMP-1.\n"
     "05 G USAGE COMP-2. 05 H PIC 9(2) USAGE DISPLAY.\n",
     "R group 0+38; A binary 0+2 d4s0u; B binary 2+4 d9s0; C binary 6+8 d10s0; D native "
     "14+8 d18s0; E packed 22+2 d3s0u; F float 24+4 d0s0; G float 28+8 d0s0; H zoned 36+2 "
     "d2s0u = 38"},
    {"signs and scaling",
     "01 R. 05 A PIC S9(3) SIGN LEADING. 05 B PIC S9(3) SIGN IS TRAILING SEPARATE CHARACTER.\n"
     "05 C PIC S9(3) LEADING SEPARATE. 05 D PIC 9(3)PP. 05 E PIC PP99. 05 F PIC SV9(3).\n",
     "R group 0+19; A zoned 0+3 d3s0L; B zoned 3+4 d3s0TS; C zoned 7+4 d3s0LS; D zoned 11+3 "
     "d3s-2u; E zoned 14+2 d2s4u; F zoned 16+3 d3s3 = 19"},
    {"edited pictures are text",
     "01 R. 05 A PIC ZZ,ZZ9.99CR. 05 B PIC $***9.99-. 05 C PIC 99/99/99. 05 D PIC XBX0A.\n",
     "R group 0+33; A text 0+11; B text 11+9; C text 20+8; D text 28+5 = 33"},
    {"tables, nested, and one that depends on a count",
     "01 R. 05 N PIC 9(2). 05 T OCCURS 3 TIMES INDEXED BY I. 10 X PIC X. 10 Y PIC 9 OCCURS 2.\n"
     "05 V OCCURS 1 TO 5 TIMES DEPENDING ON N ASCENDING KEY IS W. 10 W PIC X(2).\n"
     "05 LAST PIC X.\n",
     "R group 0+22; N zoned 0+2 d2s0u; T group 2+3 x3; X text 2+1; Y zoned 3+1 d1s0u x2; V "
     "group 11+2 x1-5 by N; W text 11+2; LAST text 21+1 = 22"},
    {"REDEFINES, FILLER, VALUE, JUSTIFIED, BLANK WHEN ZERO and 88 levels",
     "01 R. 05 A PIC X(4) VALUE SPACES JUSTIFIED RIGHT. 88 A-EMPTY VALUE SPACES.\n"
     "05 B REDEFINES A PIC 9(4) BLANK WHEN ZERO. 05 C REDEFINES A. 10 FILLER PIC X.\n"
     "10 C2 PIC X(3) VALUE 'X.Y'. 05 PIC X.\n",
     "R group 0+5; A text 0+4; B zoned 0+4 d4s0u over A; C group 0+4 over A; FILLER text "
     "0+1; C2 text 1+3; FILLER text 4+1 = 5"},
    {"several records share the area; the longest sets the length",
     "01 HEAD. 05 KIND PIC X. 05 H PIC X(3).\n01 BODY. 05 KIND PIC X. 05 B PIC X(9).\n"
     "77 OTHER PIC X(2).\n",
     "HEAD group 0+4; KIND text 0+1; H text 1+3; BODY group 0+10 over HEAD; KIND text 0+1; "
     "B text 1+9; OTHER text 0+2 over HEAD = 10"},
    {"a group's usage applies to its items", "01 R. 05 G COMP-3. 10 A PIC S9(3). 10 B PIC S9(5).\n",
     "R group 0+5; G group 0+5; A packed 0+2 d3s0; B packed 2+3 d5s0 = 5"},
};

TEST(CopybookReader, Syntax)
{
    for (const syntax_case& c : syntax_cases) {
        copybook_layout layout;
        copybook_error error;
        // On failure, error holds the line, the column and the message.
        ASSERT_TRUE(read_copybook(c.source, layout, error))
            << c.what << ": " << error.line << ":" << error.column << " " << error.message;
        EXPECT_EQ(describe_layout(layout), c.layout) << c.what;
    }
}

TEST(CopybookReader, Errors)
{
    struct error_case {
        const char* source;
        int line;
        const char* message;
    };
    const error_case cases[] = {
        {"01 R.\n 05 A PIC X SYNC.\n", 2,
         "SYNC is not supported: its slack bytes depend on the compiler"},
        {"01 R.\n 05 A PIC X.\n 66 B RENAMES A.\n", 3, "level 66 (RENAMES) is not supported"},
        {"01 R. 05 A PIC X USAGE INDEX.\n", 1, "USAGE INDEX is not supported"},
        {"01 R.\n  05 A PIC X(3) FROBNICATE.\n", 2, "unknown clause 'FROBNICATE'"},
        {"01 R. 05 A PIC X(3)Q.\n", 1, "'Q' is not a PICTURE symbol"},
        {"01 R. 05 A PIC N(3).\n", 1, "PICTURE symbol N (national or DBCS) is not supported"},
        {"01 R. 05 A PIC X. 05 B PIC X. 05 C REDEFINES A PIC X.\n", 1,
         "C REDEFINES A, which is not the item just before it at its level"},
        {"01 R. 05 T OCCURS 1 TO 3 DEPENDING ON NOPE PIC X.\n", 1,
         "T DEPENDING ON NOPE: no such item"},
        {"01 R. 05 N PIC 9. 05 T OCCURS 2. 10 U OCCURS 1 TO 3 DEPENDING ON N PIC X.\n", 1,
         "U: OCCURS DEPENDING ON inside another table is not supported"},
        {"01 R.\n 05 A PIC X VALUE 'OPEN\n 05 B PIC X.\n", 2,
         "a literal is not closed at the end of its line"},
        {"01 R.\n 05 A.\n  10 B PIC X.\n 07 C PIC X.\n", 4,
         "level 07 does not match the level of the items before it"},
        {"01 R. 05 A PIC 9(19) COMP.\n", 1, "A: a binary item holds at most 18 digits"},
        {"01 R. 05 A PIC 9(32).\n", 1, "A: more than 31 digits"},
        {"01 R. 05 A PIC P(33)9.\n", 1, "the PICTURE scales by more than 32 P's"},
        {"01 R. 05 A COMP-1 PIC 9.\n", 1, "A: COMP-1 and COMP-2 take no PICTURE"},
        {"01 R. 05 A.\n", 1, "A has neither a PICTURE nor subordinate items"},
        {"01 R. 05 A PIC X(3) COMP-3.\n", 1,
         "A: a binary, packed or floating usage needs a numeric PICTURE"},
        {"       01  R.\n       05  A PIC X.\n      Q    05 B PIC X.\n", 3,
         "unknown indicator 'Q' in column 7"},
        {"01 R. COPY OTHER.\n", 1,
         "COPY is not supported: give the copybook with its copies in place"},
        {"", 1, "the copybook describes no data item"},
    };
    for (const error_case& c : cases) {
        copybook_layout layout;
        copybook_error error;
        EXPECT_FALSE(read_copybook(c.source, layout, error)) << c.source;
        EXPECT_EQ(error.line, c.line) << c.source;
        EXPECT_EQ(error.message, c.message) << c.source;
    }
}

TEST(CopybookReader, ErrorsNameTheColumn)
{
    copybook_layout layout;
    copybook_error error;
    EXPECT_FALSE(read_copybook("01 R.\n   05 A PIC X(3) BOGUS.\n", layout, error));
    EXPECT_EQ(error.line, 2);
    // Columns count from 1: after three blanks, "05 A PIC X(3) " takes columns 4 to 17, so BOGUS
    // starts at 18.
    EXPECT_EQ(error.column, 18);
}

// ---- Rows ----

struct row_fixture {
    // Each member is built from the one before it: layout, then plan, then the optional segment
    // rule, then the writer.
    copybook_layout layout;
    row_plan plan;
    segment_rule segment;
    row_writer writer;

    explicit row_fixture(const char* copybook, row_format format = ROWS_CSV,
                         const char* segment_option = nullptr)
    {
        copybook_error error;
        // EXPECT rather than ASSERT, since a constructor cannot return early; a bad copybook still
        // fails the test.
        EXPECT_TRUE(read_copybook(copybook, layout, error)) << error.message;
        make_row_plan(layout, plan);
        std::string problem;
        if (segment_option != nullptr) {
            // A segment rule is parsed only when one is given, and the writer receives it only
            // then.
            EXPECT_TRUE(parse_segment_rule(segment_option, plan, segment, problem)) << problem;
        }
        begin_rows(writer, plan, builtin_page(), format, false, false,
                   segment_option != nullptr ? &segment : nullptr);
    }

    std::string row(const std::string& hex, std::uint64_t number = 1)
    {
        std::vector<unsigned char> bytes = bytes_of(hex);
        // shape_record must find the whole record before append_row writes it; number is the
        // record number that bad values are reported under.
        EXPECT_EQ(shape_record(writer, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                  SHAPE_READY);
        std::string out;
        append_row(writer, bytes.data(), static_cast<std::uint32_t>(bytes.size()), number, 0, false,
                   out);
        return out;
    }
};

// N counts 0 to 3 elements of T, each an A of one byte and a B of two packed bytes; C and G's C
// follow the elements present, so a record takes 4 to 13 bytes.
const char table_copybook[] = "01 R. 05 N PIC 9. 05 T OCCURS 0 TO 3 DEPENDING ON N.\n"
                              "  10 A PIC X. 10 B PIC S9(3) COMP-3.\n"
                              "05 C PIC X(2). 05 G. 10 C PIC X.\n";

TEST(Rows, CsvColumnsTablesAndQualifiedNames)
{
    // Each table field gets one column per possible element, and the two C's are told apart by
    // their parent's name.
    row_fixture csv(table_copybook);
    EXPECT_EQ(csv.plan.header, "N,A_1,B_1,A_2,B_2,A_3,B_3,R.C,G.C");
    // Two elements: the fields after the table move up by one element.
    EXPECT_EQ(csv.row("F2C1001CC2999D8140C2"), "2,A,1,B,-999,,,a,B\n");
    // The row above holds N=2, then A 'A' with B 1, then A 'B' with B -999, then C as 'a' with its
    // trailing blank dropped, then G.C as 'B', and the third element's cells stay empty. Two
    // three-byte elements make 1 + 6 + 2 + 1 = 10 bytes.
    EXPECT_EQ(csv.writer.length, 10u);
}

TEST(Rows, JsonNestsGroupsAndListsThePresentElements)
{
    row_fixture json(table_copybook, ROWS_JSON);
    EXPECT_EQ(json.row("F1C1001C8140C2"),
              "{\"N\":1,\"T\":[{\"A\":\"A\",\"B\":1}],\"C\":\"a\",\"G\":{\"C\":\"B\"}}\n");
    // N of 0 gives an empty list, and C then follows N directly.
    EXPECT_EQ(json.row("F0C2C3C4"), "{\"N\":0,\"T\":[],\"C\":\"BC\",\"G\":{\"C\":\"D\"}}\n");
}

TEST(Rows, BadValuesAreEmptyAndCounted)
{
    row_fixture csv("01 R. 05 A PIC 9(2). 05 B PIC S9(3) COMP-3. 05 C PIC X.\n");
    EXPECT_EQ(csv.row("F1F2001C81", 1), "12,1,a\n");
    // The D zone on the unsigned A and the sign nibble 4 in B are two bad values; their cells are
    // empty and C is still written.
    EXPECT_EQ(csv.row("F1D9001481", 2), ",,a\n");
    EXPECT_EQ(csv.writer.bad.count, 2u);
    // The first bad value is remembered by record number, offset in the record, and item.
    EXPECT_EQ(csv.writer.bad.first_record, 2u);
    EXPECT_EQ(csv.writer.bad.first_offset, 0u);
    EXPECT_EQ(csv.layout.items[csv.writer.bad.first_item].name, "A");
    // A short record: the fields past its end are empty, and not bad.
    std::vector<unsigned char> shorter = bytes_of("F1F2");
    std::string out;
    // Record 3 has only A's two bytes, so B and C lie past its end.
    EXPECT_TRUE(append_row(csv.writer, shorter.data(), 2, 3, 0, false, out));
    EXPECT_EQ(out, "12,,\n");
    EXPECT_EQ(csv.writer.bad.count, 2u);
    // Strict: the first bad value stops the record, which is not written.
    out.clear();
    std::vector<unsigned char> bad = bytes_of("F1F2001481");
    // Strict mode with the bad sign in B refuses the record: append_row returns false and out
    // stays empty.
    EXPECT_FALSE(append_row(csv.writer, bad.data(), 5, 4, 100, true, out));
    EXPECT_EQ(out, "");
}

TEST(Rows, JsonEscapesControlsAndLineSeparators)
{
    row_fixture json("01 R. 05 T PIC X(6).\n", ROWS_JSON);
    // EBCDIC NUL, LF (0x25), a quote (0x7F), NEL (0x15 -> U+0085), backslash (0xE0), A.
    EXPECT_EQ(json.row("00257F15E0C1"), "{\"T\":\"\\u0000\\u000A\\\"\\u0085\\\\A\"}\n");
}

TEST(Rows, SegmentChoosesTheAlternative)
{
    const char copybook[] = "01 R. 05 KIND PIC X. 05 BODY PIC X(3).\n"
                            "05 NUM REDEFINES BODY PIC 9(3).\n";
    row_fixture all(copybook, ROWS_JSON);
    EXPECT_EQ(all.row("C1F1F2F3"), "{\"KIND\":\"A\",\"BODY\":\"123\",\"NUM\":123}\n");
    // "KIND:A=BODY,B=NUM": KIND's value picks which of the two overlapping fields is written.
    row_fixture chosen(copybook, ROWS_JSON, "KIND:A=BODY,B=NUM");
    EXPECT_EQ(chosen.row("C1F1F2F3"), "{\"KIND\":\"A\",\"BODY\":\"123\"}\n");
    EXPECT_EQ(chosen.row("C2F1F2F3"), "{\"KIND\":\"B\",\"NUM\":123}\n");
    // A value the rule does not list writes neither alternative and counts as one bad value of
    // that record.
    EXPECT_EQ(chosen.row("C3F1F2F3", 3), "{\"KIND\":\"C\"}\n");
    EXPECT_EQ(chosen.writer.bad.count, 1u);
    EXPECT_EQ(chosen.writer.bad.first_record, 3u);
}

TEST(Rows, OutOfRangeCountIsReported)
{
    row_fixture csv(table_copybook);
    std::vector<unsigned char> bytes = bytes_of("F5C1001C");
    // N of 5 is more than T's 3 elements; bad_item then points at N.
    EXPECT_EQ(shape_record(csv.writer, bytes.data(), 4), SHAPE_BAD_COUNT);
    EXPECT_EQ(csv.layout.items[csv.writer.bad_item].name, "N");
    // Zero bytes cannot even hold N, so more bytes are needed.
    EXPECT_EQ(shape_record(csv.writer, bytes.data(), 0), SHAPE_NEED_MORE);
}

// CSV to records: the reader's rows, built into the bytes they came from.
std::vector<std::string> records_from_csv(row_fixture& f, const std::string& csv,
                                          std::string& problem)
{
    record_builder builder;
    // The builder takes the writer's segment rule, so records are rebuilt under the same choice.
    begin_records_from_rows(builder, f.plan, builtin_page(), f.writer.segment);
    csv_reader reader;
    std::vector<std::string> records;
    std::size_t at = 0;
    bool header = true;
    for (;;) {
        bool row_done = false;
        // csv_take consumes what it can, returns that count and reports whether a row ended; at
        // the text's end, csv_finish closes a row that has no line end, or returns false when
        // nothing is pending.
        at += csv_take(reader, csv.data() + at, csv.size() - at, row_done);
        if (!row_done && !csv_finish(reader))
            break;
        if (header) {
            // The first row must be the plan's header.
            EXPECT_TRUE(header_matches(builder, reader));
            header = false;
        } else if (!build_record(builder, reader)) {
            // The first row that cannot be built stops the reading, and its problem is kept for
            // the caller.
            problem = builder.problem;
            break;
        } else {
            records.push_back(hex_of(builder.record.data(), builder.length));
        }
        // The reader is emptied between rows.
        csv_clear_row(reader);
        if (!row_done)
            break;
    }
    return records;
}

TEST(Rows, CsvBackToRecords)
{
    row_fixture f(table_copybook);
    const std::string rows[] = {"F2C1001CC2999D8140C2", "F0C2C3C4", "F3C1001CC2002DC3000C4040C4"};
    // The header ends in CR LF while the rows end in LF, so both line ends get read.
    std::string csv = f.plan.header + "\r\n";
    for (const std::string& hex : rows)
        csv += f.row(hex);
    std::string problem;
    std::vector<std::string> records = records_from_csv(f, csv, problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(records.size(), 3u);
    // Each record comes back byte for byte, T's count included.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(records[i], rows[i]);
}

TEST(Rows, CsvCellsThatCannotBeWritten)
{
    row_fixture f("01 R. 05 A PIC 9(2). 05 B PIC X(2).\n");
    struct refusal {
        const char* row;
        const char* problem;
    };
    const refusal cases[] = {
        {"123,x\n", "field A: value '123' has more digits than its PICTURE"},
        {"1,xyz\n", "field B: value 'xyz' is longer than its field"},
        {",x\n", "field A: value '' is empty: a number is expected"},
        {"1\n", "the row has 1 cells where the header has 2"},
        {"1,\"a,\"\"\n", ""}, // a quoted cell left open is read to the end
    };
    for (const refusal& c : cases) {
        std::string problem;
        records_from_csv(f, "A,B\n" + std::string(c.row), problem);
        // The open-quote case has no fixed problem and is only run through the reader.
        if (c.problem[0] != '\0') {
            EXPECT_EQ(problem, c.problem) << c.row;
        }
    }
    // Quotes, commas and line ends inside quotes are data.
    std::string problem;
    // The quoted cell is a doubled quote and a line feed, so B becomes 0x7F 0x25, and A's 7
    // becomes F0 F7.
    std::vector<std::string> records = records_from_csv(f, "A,B\n7,\"\"\"\n\"\n", problem);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "F0F77F25");
}

// ---- The fast way against the reference ----

// Every shape the fast decoders and encoders take, and a few they do not.
std::vector<field_shape> number_shapes()
{
    std::vector<field_shape> shapes;
    for (sign_mode sign : {SIGN_NONE, SIGN_TRAILING}) {
        // For each packed size from 1 to 9 bytes, the odd count 2*size-1 fills every nibble and
        // the even count leaves a padding nibble; the scales cover none, some, all of the digits,
        // and -2.
        for (std::uint32_t size = 1; size <= 9; ++size)
            for (int digits : {2 * static_cast<int>(size) - 1, 2 * static_cast<int>(size) - 2})
                if (digits > 0)
                    for (int scale : {0, 1, 2, digits, -2})
                        shapes.push_back(shape(FIELD_PACKED, sign, digits, scale, size));
        // Binary fields hold 4 digits in two or four bytes and 18 digits in eight.
        for (std::uint32_t size : {2u, 4u, 8u})
            for (int scale : {0, 2, -3})
                shapes.push_back(shape(FIELD_BINARY, sign, size == 8 ? 18 : 4, scale, size));
        shapes.push_back(shape(FIELD_NATIVE, sign, 18, 0, 8));
    }
    for (sign_mode sign :
         {SIGN_NONE, SIGN_TRAILING, SIGN_LEADING, SIGN_TRAILING_SEPARATE, SIGN_LEADING_SEPARATE}) {
        const bool separate = sign == SIGN_TRAILING_SEPARATE || sign == SIGN_LEADING_SEPARATE;
        // Zoned fields take one byte per digit, plus one for a separate sign; scale 15 is used
        // only where there are at least 15 digits.
        for (int digits = 1; digits <= 18; ++digits)
            for (int scale : {0, 2, 15, -1})
                if (scale <= digits)
                    shapes.push_back(shape(FIELD_ZONED, sign, digits, scale,
                                           static_cast<std::uint32_t>(digits) + separate));
    }
    return shapes;
}

// Bytes that are mostly a value of the field, now and then not.
std::vector<unsigned char> random_field(const field_shape& s, std::mt19937& random)
{
    std::vector<unsigned char> bytes(s.size);
    // below(n) draws a value from 0 to n-1.
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const bool leading_zeros = below(4) == 0;
    if (s.kind == FIELD_PACKED) {
        // With leading zeros, the first size/2 - 1 bytes are zero: two bytes of a 5-byte field.
        for (std::uint32_t i = 0; i < s.size; ++i)
            bytes[i] = leading_zeros && i + 1 < s.size / 2
                           ? 0
                           : static_cast<unsigned char>(below(10) << 4 | below(10));
        // An even digit count leaves the first nibble as padding, which must be 0.
        if (s.digits % 2 == 0)
            bytes[0] &= 0x0F; // the padding nibble
        // The sign nibbles are C, D and F, then the alternates A, B and E.
        const unsigned signs[] = {0xC, 0xD, 0xF, 0xA, 0xB, 0xE};
        bytes[s.size - 1] =
            static_cast<unsigned char>((bytes[s.size - 1] & 0xF0) | signs[below(6)]);
    } else if (s.kind == FIELD_ZONED) {
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(0xF0 | (leading_zeros ? 0 : below(10)));
        const bool separate = s.sign == SIGN_TRAILING_SEPARATE || s.sign == SIGN_LEADING_SEPARATE;
        // The byte that carries a sign that is not separate: the first byte with a leading sign,
        // otherwise the last.
        std::uint32_t punched = s.sign == SIGN_LEADING ? 0 : s.size - 1;
        if (separate)
            bytes[s.sign == SIGN_LEADING_SEPARATE ? 0 : s.size - 1] = below(2) ? 0x4E : 0x60;
        else
            bytes[punched] = static_cast<unsigned char>((0xC + below(2)) << 4 | below(10));
        // Half the time an unsigned field keeps the C or D zone, which the two decoders must then
        // judge alike; otherwise it gets an F zone.
        if (s.sign == SIGN_NONE && below(2))
            bytes[punched] |= 0xF0;
    } else if (s.kind == FIELD_BINARY && below(4) != 0) { // within the PICTURE's digits
        std::uint64_t limit = 1;
        for (int i = 0; i < s.digits; ++i)
            limit *= 10;
        // Two draws make 64 bits, reduced below 10^digits; a signed field is negated in two's
        // complement half the time.
        std::uint64_t value = (std::uint64_t{random()} << 32 | random()) % limit;
        if (s.sign != SIGN_NONE && below(2))
            value = ~value + 1;
        // Written big-endian, with the most significant byte first.
        for (std::uint32_t i = 0; i < s.size; ++i)
            bytes[i] = static_cast<unsigned char>(value >> (8 * (s.size - 1 - i)));
    } else {
        // A quarter of binary fields, and every other kind such as native and float, get random
        // bytes.
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(below(256));
    }
    // One time in eight, a random byte goes anywhere in the field.
    if (below(8) == 0) // a byte that is anything
        bytes[below(s.size)] = static_cast<unsigned char>(below(256));
    return bytes;
}

// Bytes of fields at the edges of what they hold.
const value_case edge_values[] = {
    {shape(FIELD_PACKED, SIGN_TRAILING, 15, 2, 8), "999999999999999D", ""}, // the most digits
    {shape(FIELD_PACKED, SIGN_TRAILING, 15, 0, 8), "000000000000000D", ""}, // negative zero
    {shape(FIELD_PACKED, SIGN_TRAILING, 15, 15, 8), "000000000000001C", ""},
    {shape(FIELD_PACKED, SIGN_NONE, 14, 0, 8), "012345678901234F", ""},
    {shape(FIELD_PACKED, SIGN_NONE, 14, 0, 8), "112345678901234F", ""}, // padding not 0
    {shape(FIELD_PACKED, SIGN_TRAILING, 1, 0, 1), "9B", ""},
    {shape(FIELD_PACKED, SIGN_TRAILING, 1, -3, 1), "0C", ""},
    {shape(FIELD_PACKED, SIGN_TRAILING, 1, -3, 1), "7D", ""},
    {shape(FIELD_BINARY, SIGN_TRAILING, 18, 0, 8), "8000000000000000", ""}, // most negative
    {shape(FIELD_BINARY, SIGN_NONE, 18, 0, 8), "FFFFFFFFFFFFFFFF", ""},
    {shape(FIELD_BINARY, SIGN_TRAILING, 18, 4, 8), "0DE0B6B3A763FFFF", ""}, // 18 digits
    {shape(FIELD_BINARY, SIGN_TRAILING, 4, 4, 2), "FFFF", ""},
    {shape(FIELD_BINARY, SIGN_TRAILING, 4, 2, 2), "0000", ""},
    {shape(FIELD_ZONED, SIGN_TRAILING, 16, 0, 16), "F9F9F9F9F9F9F9F9F9F9F9F9F9F9F9D9", ""},
    {shape(FIELD_ZONED, SIGN_LEADING, 9, 9, 9), "D0F0F0F0F0F0F0F0F0", ""},
    {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), "F1F2C3", ""},
    {shape(FIELD_ZONED, SIGN_NONE, 3, 0, 3), "F1F2D3", ""},
    {shape(FIELD_ZONED, SIGN_TRAILING_SEPARATE, 2, 1, 3), "F1F260", ""},
    {shape(FIELD_ZONED, SIGN_LEADING_SEPARATE, 2, 0, 3), "40F1F2", ""},
};

// decode_number_fast where it applies, else nothing to compare.
void expect_same_decoding(const field_shape& s, const unsigned char* bytes, const char* what)
{
    char expected[longest_number_text];
    // The reference length, -1 on a refusal, must match the fast decoder's exactly.
    const int expected_length = decode_number(s, bytes, expected);
    // The field at the start, in the middle and at the end of a record, so
    // that every way of loading it is taken.
    for (std::size_t before : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
        for (std::size_t after : {std::size_t{0}, std::size_t{2}, std::size_t{9}}) {
            // 0x5A bytes before and after the field leave room on either side, and the bounds
            // passed are those of the whole record.
            std::vector<unsigned char> record(before, 0x5A);
            record.insert(record.end(), bytes, bytes + s.size);
            record.insert(record.end(), after, 0x5A);
            // 48 bytes beyond what the reference needs, room the fast decoder may write into.
            char text[longest_number_text + 48];
            const int length = decode_number_fast(s, record.data() + before, record.data(),
                                                  record.data() + record.size(), text);
            ASSERT_EQ(length, expected_length) << what << " " << hex_of(bytes, s.size);
            if (length >= 0) {
                ASSERT_EQ(std::string(text, static_cast<std::size_t>(length)),
                          std::string(expected, static_cast<std::size_t>(length)))
                    << what << " " << hex_of(bytes, s.size);
            }
        }
    }
}

TEST(FastValues, DecodingIsTheReferences)
{
    for (const value_case& c : edge_values) {
        // Every edge shape must be one the fast decoder takes, or it would test nothing.
        ASSERT_TRUE(decodes_fast(c.shape)) << c.hex;
        std::vector<unsigned char> bytes = bytes_of(c.hex);
        expect_same_decoding(c.shape, bytes.data(), "edge");
    }
    // A fixed seed, so that a failure repeats.
    std::mt19937 random(20);
    int fast = 0;
    for (const field_shape& s : number_shapes()) {
        if (!decodes_fast(s))
            continue;
        ++fast;
        for (int round = 0; round < 300; ++round) {
            std::vector<unsigned char> bytes = random_field(s, random);
            expect_same_decoding(s, bytes.data(), "random");
        }
    }
    // More than 150 of the shapes must go the fast way.
    EXPECT_GT(fast, 150);
    // Each sign nibble, packed and zoned alike.
    for (unsigned nibble = 0; nibble < 16; ++nibble)
        for (sign_mode mode : {SIGN_TRAILING, SIGN_NONE, SIGN_LEADING}) {
            const unsigned char packed[2] = {0x01, static_cast<unsigned char>(0x20 | nibble)};
            // Both zoned bytes carry the nibble as their zone, so a leading sign sees it in the
            // first byte just as a trailing sign sees it in the last.
            const unsigned char zoned[2] = {static_cast<unsigned char>(nibble << 4 | 1),
                                            static_cast<unsigned char>(nibble << 4 | 2)};
            // Packed fields have no leading sign.
            if (mode != SIGN_LEADING)
                expect_same_decoding(shape(FIELD_PACKED, mode, 3, 1, 2), packed, "nibble");
            expect_same_decoding(shape(FIELD_ZONED, mode, 2, 0, 2), zoned, "nibble");
        }
}

// A number's text, mostly one that fits the field, now and then not.
std::string random_number(const field_shape& s, std::mt19937& random)
{
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::string text;
    // A quarter of the texts get '-' and a quarter get '+'.
    const unsigned sign = below(4);
    text += sign == 0 ? "-" : sign == 1 ? "+" : "";
    // Up to two more whole digits than the field holds, so some texts have too many.
    const int whole = static_cast<int>(below(static_cast<unsigned>(s.digits - s.scale + 3)));
    for (int i = 0; i < whole; ++i)
        text += static_cast<char>('0' + below(10));
    if (below(3) != 0) {
        text += '.';
        // Up to two decimals past the scale; half of those are zeros, which encode_number takes.
        const int decimals = static_cast<int>(below(static_cast<unsigned>(s.scale + 3)));
        for (int i = 0; i < decimals; ++i)
            text += static_cast<char>(i >= s.scale && below(2) ? '0' : '0' + below(10));
    }
    // One time in sixteen, a stray character goes anywhere in the text.
    if (below(16) == 0)
        text.insert(below(static_cast<unsigned>(text.size() + 1)), 1, "x.-9e 0"[below(7)]);
    return text;
}

// encode_number_fast where it takes the text, against encode_number.
void expect_same_encoding(const field_shape& s, const std::string& text)
{
    unsigned char expected[32];
    // 0xEE marks the bytes the encoder leaves alone.
    std::memset(expected, 0xEE, sizeof expected);
    const encode_status status = encode_number(s, text.data(), text.size(), expected);
    // Read up to the end, and from within a row that goes on, even with
    // digits right after the end.
    for (const std::string& row : {text + ",123456789012345678", text + "123456789012345678"})
        for (std::size_t limit : {text.size(), row.size()}) {
            unsigned char bytes[32];
            std::memset(bytes, 0xEE, sizeof bytes);
            // The cell ends at text.size(); the limit is how far the fast encoder may read, either
            // that end or past the digits that follow, which must not be taken as part of the
            // number.
            const char* end = encode_number_fast(s, row.data(), row.data() + text.size(),
                                                 row.data() + limit, bytes);
            // The fast encoder returns null to refuse, or else the end of what it read, which is
            // never past the cell.
            ASSERT_TRUE(end == nullptr || end <= row.data() + text.size()) << text;
            // Taking the whole cell means the reference must encode it to the same bytes. A
            // refusal is allowed, except for a plain number of at most 15 characters that the
            // reference encodes.
            if (end == row.data() + text.size()) {
                ASSERT_EQ(status, ENCODED) << text;
                ASSERT_EQ(hex_of(bytes, s.size), hex_of(expected, s.size)) << text;
            } else if (status == ENCODED && text.size() <= 15 &&
                       text.find_first_not_of("+-.0123456789") == std::string::npos) {
                ADD_FAILURE() << "the fast way refused " << text; // a plain number that fits
            }
        }
}

TEST(FastValues, EncodingIsTheReferences)
{
    // The most digits, signs on zero, a point with nothing on one side, extra leading or trailing
    // zeros, and texts that are no number.
    const char* const edges[] = {"999999999999999",
                                 "-999999999999999",
                                 "-0",
                                 "+0",
                                 "0.000",
                                 "00000000000000000001",
                                 ".5",
                                 "5.",
                                 "-.1",
                                 "1.10000000000000000",
                                 "1e5",
                                 "",
                                 "-",
                                 ".",
                                 "12345678901234567"};
    std::mt19937 random(20);
    int fast = 0;
    for (const field_shape& s : number_shapes()) {
        if (!encodes_fast(s))
            continue;
        ++fast;
        for (const char* edge : edges)
            expect_same_encoding(s, edge);
        for (int round = 0; round < 300; ++round)
            expect_same_encoding(s, random_number(s, random));
    }
    // More than 100 shapes must go the fast way.
    EXPECT_GT(fast, 100);
}

// A plain layout of every kind of field, its rows both ways: the flat walk
// against the values' own functions and against the general reader.
TEST(FastValues, PlainRowsAreTheGeneralOnes)
{
    row_fixture f("01 R. 05 P PIC S9(9)V99 COMP-3. 05 Z PIC S9(5)V9 OCCURS 2. 05 T PIC X(6).\n"
                  "05 B PIC S9(4) COMP. 05 U PIC S9(3) SIGN LEADING SEPARATE. 05 Q PIC 9(3).\n"
                  "05 FILLER PIC X(2). 05 L PIC S9(20) COMP-3. 05 F COMP-2.\n");
    // A non-empty plain list means the writer has the flat walk for this layout.
    ASSERT_FALSE(f.writer.plain.empty());
    record_builder builder;
    begin_records_from_rows(builder, f.plan, builtin_page(), nullptr);
    // The builder must have the flat walk too.
    ASSERT_TRUE(builds_plain_records(builder));
    std::mt19937 random(20);
    const copybook_layout& layout = f.layout;
    int plain_rows = 0;
    for (int round = 0; round < 2000; ++round) {
        // Each record starts as blanks (0x40), and then each column's bytes are placed at its
        // offset.
        std::vector<unsigned char> record(layout.length, 0x40);
        std::string expected;
        for (std::size_t c = 0; c < f.plan.column_op.size(); ++c) {
            const row_op& op = f.plan.ops[f.plan.column_op[c]];
            const layout_item& item = layout.items[op.item];
            std::vector<unsigned char> bytes;
            if (item.kind == FIELD_TEXT) {
                const char text_bytes[] = {'\x40', '\xC1', '\x81', '\x6B', '\x7F', '\x25', '\x4A'};
                // Round r draws from the first r%7+1 of the seven bytes, so the number of
                // different text bytes grows from one to all seven.
                for (std::uint32_t i = 0; i < item.size; ++i)
                    bytes.push_back(
                        static_cast<unsigned char>(text_bytes[random() % (round % 7 + 1)]));
            } else if (item.kind == FIELD_HEX_FLOAT) {
                // Hexadecimal float fields always get the bytes of 1.
                bytes = bytes_of("4110000000000000");
            } else {
                bytes = random_field(shape_of(item), random);
            }
            std::copy(bytes.begin(), bytes.end(), record.begin() + op.offset);
            char text[longest_number_text];
            const int length =
                item.kind == FIELD_TEXT
                    ? decode_text(bytes.data(), item.size, builtin_page(), false, text)
                    : decode_number(shape_of(item), bytes.data(), text);
            // A bad value gives an empty cell.
            std::string value(text, length < 0 ? 0 : static_cast<std::size_t>(length));
            // Like the writer, the expected cell is quoted, with its quotes doubled, when it holds
            // a comma, a quote, CR or LF.
            if (value.find_first_of(",\"\r\n") != std::string::npos) {
                std::string quoted = "\"";
                for (char ch : value)
                    quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
                value = quoted + "\"";
            }
            expected += (c == 0 ? "" : ",") + value;
        }
        expected += "\n";
        const std::string row = f.row(hex_of(record.data(), record.size()));
        ASSERT_EQ(row, expected) << hex_of(record.data(), record.size());
        // Rows with bad values are not built back, since their empty cells hold no value; the
        // count is cleared for the next round.
        if (f.writer.bad.count != 0) {
            f.writer.bad = {};
            continue;
        }
        // And back: the flat walk writes what the general reader writes.
        std::vector<unsigned char> built(layout.length + 8, 0xEE);
        // The flat walk takes the row only if it consumes all of it.
        const bool plain =
            build_plain_record(builder, row.data(), row.size(), built.data()) == row.size();
        std::string problem;
        std::vector<std::string> records = records_from_csv(f, f.plan.header + "\n" + row, problem);
        // When the general reader refuses the row, the flat walk must have refused it too.
        if (!problem.empty()) { // a binary value beyond its PICTURE's digits
            EXPECT_FALSE(plain) << row;
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        if (plain) {
            ++plain_rows;
            EXPECT_EQ(hex_of(built.data(), layout.length), records[0]) << row;
        } else {
            // The flat walk may refuse only rows that have a quoted cell.
            EXPECT_NE(row.find('"'), std::string::npos) << "refused: " << row;
        }
    }
    // More than 200 of the 2000 rounds must go the flat way.
    EXPECT_GT(plain_rows, 200);
    // Rows the flat walk leaves to the general reader: blank, too few or too
    // many cells, quoted, not ended within what may be read.
    for (const char* row : {"\n", "\r\n", "1,2,3\n", "1,2,3,4,5,6,7,8,9,10,11\n",
                            "\"1\",2,3,a,1,+1,1,,1,1\n", "1,2,3,a,1,+1,1,,1,1"}) {
        std::vector<unsigned char> built(layout.length + 8, 0xEE);
        // Each of these returns 0 and consumes nothing.
        EXPECT_EQ(build_plain_record(builder, row, std::strlen(row), built.data()), 0u) << row;
    }
}

// The vector loops write, chunk by chunk, exactly what the scalar walk
// writes: each layout's records, with random values and now and then a byte
// that is no value, are written by both, one by one and in batches.
TEST(VectorRows, ChunksWriteWhatTheScalarWalkWrites)
{
    if (!avx512_rows_usable())
        GTEST_SKIP() << "this CPU has no AVX-512 VBMI2, or another kernel is in use";
    struct layout_case {
        const char* copybook;
        std::uint32_t chunked; // fields the vector loops take
        bool crlf = false;
    };
    const layout_case cases[] = {
        // Numbers only, in one chunk (a loop of its own), lines ending in CR LF.
        {"05 A PIC S9(5)V99 COMP-3. 05 B PIC 9(3). 05 C PIC S9(4) COMP-3.\n", 3, true},
        // Every scale of odd and even digit counts, signed and not; an even
        // count's padding nibble as the only digit before the point.
        {"05 A PIC S9(9)V99 COMP-3. 05 B PIC 9(4) COMP-3. 05 C PIC SV99 COMP-3.\n"
         "05 D PIC S9 COMP-3. 05 E PIC 9(6)V9(6) COMP-3. 05 F PIC S9(15) COMP-3.\n"
         "05 G PIC S9V9 COMP-3.\n",
         7},
        // Zoned, the sign in the last byte, the first, or none; a text
        // between chunks; a number first and last in the row.
        {"05 A PIC S9(5)V99. 05 B PIC S9(3) SIGN LEADING. 05 T PIC X(5).\n"
         "05 C PIC 9(16). 05 D PIC 9. 05 E PIC S9(7)V9(7). 05 G PIC S99V9.\n",
         6},
        // What they leave to the scalar walk: separate signs, P scaling, no
        // digit before the point, binary, hexadecimal float, 31 digits.
        {"05 A PIC S9(3) SIGN TRAILING SEPARATE. 05 B PIC S9(3)PP COMP-3.\n"
         "05 C PIC SV99. 05 D PIC S9(4) COMP. 05 E COMP-2. 05 F PIC S9(31) COMP-3.\n"
         "05 G PIC S9(3) COMP-3. 05 H PIC X(3).\n",
         1},
        // More than one chunk of text: 64 bytes are full after four fields.
        {"05 A PIC S9(13)V99 COMP-3 OCCURS 9.\n", 9, true},
        // More than 64 bytes of record under the fields of one chunk's text.
        {"05 A PIC 9(16) OCCURS 6.\n", 6},
    };
    std::mt19937 random(64);
    for (const layout_case& c : cases) {
        row_fixture f(c.copybook);
        // The layout must give both a flat walk and vector chunks.
        ASSERT_FALSE(f.writer.plain.empty()) << c.copybook;
        ASSERT_FALSE(f.writer.chunks.empty()) << c.copybook;
        std::uint32_t chunked = 0;
        for (const row_chunk& chunk : f.writer.chunks)
            chunked += chunk.fields;
        // The fields of all chunks, summed, must be those the case expects the vector loops to
        // take.
        EXPECT_EQ(chunked, c.chunked) << c.copybook;
        f.writer.crlf = c.crlf;
        // A copy with no chunks and no chunk_at takes the scalar walk, which serves as the
        // reference.
        row_writer scalar = f.writer;
        scalar.chunks.clear();
        scalar.chunk_at.clear();
        const copybook_layout& layout = f.layout;
        // Every record of every layout is filled the same way: blanks, then random values at each
        // plain field's offset.
        constexpr std::size_t records = 300;
        std::vector<unsigned char> data(layout.length * records);
        for (std::size_t r = 0; r < records; ++r) {
            unsigned char* record = data.data() + r * layout.length;
            std::fill(record, record + layout.length, 0x40);
            for (const plain_field& field : f.writer.plain) {
                std::vector<unsigned char> bytes;
                if (field.shape.kind == FIELD_TEXT)
                    bytes.assign(field.shape.size, 0xC1);
                else if (field.shape.kind == FIELD_HEX_FLOAT)
                    bytes = bytes_of("4110000000000000");
                else
                    bytes = random_field(field.shape, random);
                std::copy(bytes.begin(), bytes.end(), record + field.offset);
            }
            // From the eighth record on, every fiftieth one is all random bytes.
            if (r % 50 == 7) // every byte anything
                for (std::uint32_t i = 0; i < layout.length; ++i)
                    record[i] = static_cast<unsigned char>(random());
        }
        // One by one, through write_row: bad values go the general way.
        int vector_rows = 0;
        for (std::size_t r = 0; r < records; ++r) {
            const unsigned char* record = data.data() + r * layout.length;
            const std::string hex = hex_of(record, layout.length);
            // Each buffer is the size of writer.row, the room write_row needs for one row.
            std::vector<char> expected(scalar.row.size()), got(f.writer.row.size());
            char* expected_end =
                write_row(scalar, record, layout.length, r + 1, 0, false, expected.data());
            char* got_end = write_row(f.writer, record, layout.length, r + 1, 0, false, got.data());
            // write_row returns the end of what it wrote.
            ASSERT_NE(expected_end, nullptr);
            ASSERT_NE(got_end, nullptr);
            ASSERT_EQ(std::string(got.data(), got_end), std::string(expected.data(), expected_end))
                << c.copybook << hex;
            EXPECT_EQ(f.writer.bad.count, scalar.bad.count) << hex;
            EXPECT_EQ(f.writer.bad.first_offset, scalar.bad.first_offset) << hex;
            // Both refuse the same records, which write_row then sends the
            // general way.
            char *vector_end = nullptr, *scalar_end = nullptr;
            // For one record, write_plain_rows returns 1 when it takes it and 0 when it refuses.
            const bool vector_took =
                write_plain_rows(f.writer, record, layout.length, 1, got.data(),
                                 got.data() + got.size(), vector_end) == 1;
            EXPECT_EQ(vector_took,
                      write_plain_rows(scalar, record, layout.length, 1, expected.data(),
                                       expected.data() + expected.size(), scalar_end) == 1)
                << c.copybook << hex;
            vector_rows += vector_took;
        }
        // The vector way must take more than 10 of the 300 records of each layout.
        EXPECT_GT(vector_rows, 10) << c.copybook;
        // In batches, from every record on, into room for a few rows: the
        // same rows, stopping at the same record.
        for (std::size_t from = 0; from < records; from += 1 + random() % 20) {
            // Output room for fit rows and one byte more, so batches often run out of room.
            const std::size_t count = records - from, room = f.writer.row.size();
            const std::size_t fit = 1 + random() % 8;
            std::vector<char> expected(room * fit + 1), got(room * fit + 1);
            char *expected_end = nullptr, *got_end = nullptr;
            const unsigned char* first = data.data() + from * layout.length;
            const std::size_t expected_rows =
                write_plain_rows(scalar, first, layout.length, count, expected.data(),
                                 expected.data() + expected.size(), expected_end);
            const std::size_t got_rows =
                write_plain_rows(f.writer, first, layout.length, count, got.data(),
                                 got.data() + got.size(), got_end);
            ASSERT_EQ(got_rows, expected_rows) << c.copybook << from;
            ASSERT_EQ(std::string(got.data(), got_end), std::string(expected.data(), expected_end));
            // It stopped for want of room, at a record to refuse, or at the end.
            char* next_end = nullptr;
            // A batch that stops short stops either for lack of room for another row, or at a
            // record the scalar way also refuses on its own.
            EXPECT_TRUE(got_rows == count ||
                        static_cast<std::size_t>(got.data() + got.size() - got_end) < room ||
                        write_plain_rows(scalar, first + got_rows * layout.length, layout.length, 1,
                                         expected.data(), expected.data() + expected.size(),
                                         next_end) == 0)
                << c.copybook << from;
        }
    }
}

// ---- CSV back to records, the vector way ----

// The first readable bytes of row by the vector way, the scalar way and
// build_plain_record, which chooses: the same length and record wherever the
// vector way takes the row; where the scalar way takes it, the general
// reader's record. Returns whether the vector way took it.
bool expect_same_record(row_fixture& f, const record_builder& builder, const std::string& row,
                        std::size_t readable)
{
    const std::uint32_t length = f.layout.length;
    // Exactly the readable bytes, so that a read past them is seen by the
    // sanitizer.
    std::unique_ptr<char[]> text(new char[readable + 1]);
    std::memcpy(text.get(), row.data(), readable);
    std::vector<unsigned char> scalar(length + 8, 0xEE), vector(length + 8, 0xEE),
        chosen(length + 8, 0xEE);
    // The scalar way, the vector way and the chooser each build into their own 0xEE-filled record;
    // each returns the bytes of row it consumed, or 0 to refuse.
    const std::size_t by_scalar =
        build_plain_record_scalar(builder, text.get(), readable, scalar.data());
    const std::size_t by_vector =
        build_plain_record_avx512(builder, text.get(), readable, vector.data());
    const std::size_t by_choice = build_plain_record(builder, text.get(), readable, chosen.data());
    const std::string shown = row.substr(0, readable);
    // The chooser must consume exactly what the scalar way does.
    EXPECT_EQ(by_choice, by_scalar) << shown;
    if (by_scalar != 0) {
        EXPECT_EQ(hex_of(chosen.data(), length), hex_of(scalar.data(), length)) << shown;
    }
    if (by_vector != 0) {
        EXPECT_EQ(by_vector, by_scalar) << shown;
        EXPECT_EQ(hex_of(vector.data(), length), hex_of(scalar.data(), length)) << shown;
    }
    // Whatever the scalar way takes must match what the general reader makes of the same prefix.
    if (by_scalar != 0) {
        std::string problem;
        std::vector<std::string> records =
            records_from_csv(f, f.plan.header + "\n" + row.substr(0, by_scalar), problem);
        EXPECT_EQ(problem, "") << shown;
        EXPECT_EQ(records.size() == 1 ? records[0] : "", hex_of(scalar.data(), length)) << shown;
    }
    return by_vector != 0;
}

// A cell and whether it is a plain value the vector way must take.
struct cell_case {
    std::string text;
    // Whether the vector way must accept the cell.
    bool taken;
};

std::string random_digits(int count, std::mt19937& random)
{
    std::string digits;
    for (int i = 0; i < count; ++i)
        digits += static_cast<char>('0' + random() % 10);
    return digits;
}

// A plain value of the field, each digit count equally likely.
std::string plain_cell(const plain_field& field, std::mt19937& random)
{
    const field_shape& s = field.shape;
    // A text cell is 0 to size copies of one of nine characters.
    if (s.kind == FIELD_TEXT)
        return std::string(random() % (s.size + 1), "AZ az09.-"[random() % 9]);
    // Binary cells run from -99 to 99, or 0 to 198 unsigned, all within four digits.
    if (s.kind == FIELD_BINARY)
        return std::to_string(static_cast<int>(random() % 199) - (s.sign == SIGN_NONE ? 0 : 99));
    // Whole digits run from 0 to digits-scale and fraction digits from 0 to scale: for PIC
    // S9(5)V99, 0 to 5 whole digits and 0 to 2 decimals.
    int whole = static_cast<int>(random() % static_cast<unsigned>(s.digits - s.scale + 1));
    int fraction = static_cast<int>(random() % static_cast<unsigned>(s.scale + 1));
    // When both counts are zero, one digit is forced: a whole digit when there is no scale,
    // otherwise a decimal.
    if (whole + fraction == 0) // one digit at least
        (s.scale == 0 ? whole : fraction) = 1;
    std::string cell = s.sign != SIGN_NONE && random() % 2 ? "-" : "";
    cell += random_digits(whole, random);
    // A point is added when there are decimals, and a quarter of the time without any, as in "5.".
    if (fraction != 0 || random() % 4 == 0)
        cell += "." + random_digits(fraction, random);
    return cell;
}

// Cells of a number field at the edges: every count of digits before and
// after the point, with and without a sign, and text that is no plain value.
std::vector<cell_case> edge_cells(const field_shape& s, std::mt19937& random)
{
    const bool negative_ok = s.sign != SIGN_NONE;
    const int whole_most = s.digits - s.scale;
    std::vector<cell_case> cells;
    for (bool negative : {false, true})
        for (int whole = 0; whole <= whole_most + 1; ++whole)
            for (int fraction = -1; fraction <= s.scale + 1; ++fraction) { // -1: no point
                std::string text = negative ? "-" : "";
                text += random_digits(whole, random);
                if (fraction >= 0)
                    text += "." + random_digits(fraction, random);
                // Taken when the whole and fraction digits fit, at least one digit is there, and a
                // minus sign appears only on a signed field: for S9(3)V99, "-123.45" is taken but
                // "1234" and "1.234" are not.
                cells.push_back({text, whole <= whole_most && fraction <= s.scale &&
                                           whole + std::max(fraction, 0) > 0 &&
                                           (negative_ok || !negative)});
            }
    // "0" followed by whole_most digits is refused even though its value fits, and so is "1." with
    // one zero past the scale.
    const std::vector<cell_case> odd = {
        {"-0", negative_ok && whole_most > 0},
        {"1.", whole_most > 0},
        {".5", s.scale > 0},
        {"-.5", negative_ok && s.scale > 0},
        {"+5", false},
        {"", false},
        {"-", false},
        {".", false},
        {"-.", false},
        {"\"1\"", false},
        {"1e5", false},
        {" 1", false},
        {"1 ", false},
        {"--1", false},
        {"-1-", false},
        {"1..2", false},
        {"1.2.3", false},
        {"0" + random_digits(whole_most, random), false}, // a leading zero too many
        {"1." + std::string(static_cast<std::size_t>(s.scale) + 1, '0'),
         false}, // zeros past the scale
        {"1\r", false},
        {"\r", false},
    };
    cells.insert(cells.end(), odd.begin(), odd.end());
    return cells;
}

// Layouts whose numbers make chunks of every kind: packed and zoned, signed,
// unsigned and leading signs, scales from none to all the digits, cells of
// the most digits, chunks ending at the row's end or before a text or a
// field the chunks do not take, rows longer than 64 bytes.
const char* const chunk_layouts[] = {
    "01 R. 05 A PIC S9(9)V99 COMP-3. 05 B PIC 9(3) COMP-3. 05 C PIC S9(7) COMP-3.\n"
    "05 D PIC SV9(5) COMP-3. 05 E PIC 9(15) COMP-3. 05 F PIC S9(8)V9(7) COMP-3.\n",
    "01 R. 05 A PIC S9(9)V99. 05 B PIC 9(4)V9. 05 C PIC S9(3) SIGN LEADING.\n"
    "05 D PIC 9(15). 05 E PIC S9(2)V9(13). 05 F PIC S9.\n",
    "01 R. 05 T PIC X(5). 05 P PIC S9(5)V99 COMP-3. 05 Z PIC S9(3)V9 OCCURS 3.\n"
    "05 B PIC S9(4) COMP. 05 FILLER PIC X(2). 05 Q PIC 9(2) COMP-3. 05 X PIC X(3).\n",
    "01 R. 05 A PIC S9(9)V99 OCCURS 9. 05 P PIC S9(11)V99 COMP-3 OCCURS 5.\n"
    "05 Z PIC 9(4) OCCURS 3.\n",
    // Rows of one chunk, one with bytes no field covers.
    "01 R. 05 A PIC S9(9)V99 COMP-3 OCCURS 2. 05 C PIC S9(7) COMP-3 OCCURS 2.\n"
    "05 T PIC S9(11)V99 COMP-3.\n",
    "01 R. 05 A PIC S9(5)V99. 05 B PIC 9(3). 05 FILLER PIC X(3).\n",
};

// The row of cells with its line end.
std::string row_of(const std::vector<std::string>& cells, const char* line_end)
{
    std::string row;
    for (std::size_t c = 0; c < cells.size(); ++c)
        row += (c == 0 ? "" : ",") + cells[c];
    // line_end is either "\n" or "\r\n".
    return row + line_end;
}

// The tests of the vector way run with the kernel the library chooses and
// with the AVX2 one forced (then every row goes the scalar way, which they
// test against the general reader), the library's choice put back after.
// body(kernel, whether the vector way runs).
template <typename Body> void for_each_kernel(Body body)
{
    // The active kernel's name, so it can be put back afterwards.
    const std::string chosen = active_kernel_name();
    std::vector<std::string> kernels = {chosen};
    // avx2 is added only when it is not already the choice and use_kernel accepts it.
    if (chosen != "avx2" && use_kernel("avx2"))
        kernels.push_back("avx2");
    for (const std::string& kernel : kernels) {
        ASSERT_TRUE(use_kernel(kernel.c_str()));
        // Whether the vector way runs is read after the kernel is set, so with avx2 forced it is
        // false.
        body(kernel, avx512_rows_usable());
    }
    use_kernel(chosen.c_str());
}

TEST(RecordChunks, EdgeCellsAreTheScalarWays)
{
    for_each_kernel([](const std::string& kernel, bool vector) {
        std::mt19937 random(20);
        for (const char* copybook : chunk_layouts) {
            SCOPED_TRACE(kernel + ": " + copybook);
            row_fixture f(copybook);
            record_builder builder;
            begin_records_from_rows(builder, f.plan, builtin_page(), nullptr);
            ASSERT_TRUE(builds_plain_records(builder));
            // The builder has chunks exactly when the vector way runs.
            EXPECT_EQ(builder.chunks.empty(), !vector);
            const std::vector<plain_field>& fields = builder.plain;
            int taken = 0, rows = 0;
            for (std::size_t at = 0; at < fields.size(); ++at) {
                const field_shape& s = fields[at].shape;
                if (s.kind != FIELD_PACKED && s.kind != FIELD_ZONED)
                    continue;
                for (const cell_case& edge : edge_cells(s, random)) {
                    std::vector<std::string> cells;
                    for (const plain_field& field : fields)
                        cells.push_back(plain_cell(field, random));
                    // Every cell is a plain value except the one at the edge.
                    cells[at] = edge.text;
                    // Every third row ends in CR LF.
                    const std::string row = row_of(cells, ++rows % 3 == 0 ? "\r\n" : "\n");
                    const bool took = expect_same_record(f, builder, row, row.size());
                    if (vector && edge.taken) {
                        EXPECT_TRUE(took) << "the vector way refused " << row;
                    }
                    taken += took;
                    // Followed by another row, and cut anywhere.
                    expect_same_record(f, builder, row + row, row.size() * 2);
                    // The row is also sent twice in a row, where only the first copy must be
                    // consumed, and every seventh row is cut at every length so the text ends
                    // mid-row.
                    if (rows % 7 == 0)
                        for (std::size_t cut = 0; cut < row.size(); ++cut)
                            expect_same_record(f, builder, row, cut);
                }
            }
            // Too few and too many cells, a blank line.
            std::vector<std::string> cells;
            for (const plain_field& field : fields)
                cells.push_back(plain_cell(field, random));
            const std::string whole = row_of(cells, "\n");
            // A whole row of plain cells is taken exactly when the vector way runs.
            EXPECT_EQ(expect_same_record(f, builder, whole, whole.size()), vector);
            std::vector<std::string> fewer(cells.begin(), cells.end() - 1);
            std::vector<std::string> more = cells;
            more.push_back("1");
            for (const std::string& row : {row_of(fewer, "\n"), row_of(more, "\n"),
                                           std::string("\n"), std::string("\r\n")}) {
                EXPECT_FALSE(expect_same_record(f, builder, row, row.size())) << row;
            }
            if (vector) {
                // More than a third of the edge rows must go the vector way.
                EXPECT_GT(taken, rows / 3);
            }
        }
    });
}

// The rows one after another built in one batch, records apart by more than
// their length: each the scalar way's record, up to the first row the general
// way must read.
void expect_same_batch(const record_builder& builder, std::uint32_t length,
                       const std::vector<std::string>& rows)
{
    std::string text;
    for (const std::string& row : rows)
        text += row;
    // Records are placed three bytes further apart than their length, so each record's place comes
    // from the stride, not the length.
    const std::size_t stride = length + 3;
    std::vector<unsigned char> batch(rows.size() * stride + 8, 0xEE);
    // count goes in as the number of rows available and comes back as the number of records built.
    std::size_t count = rows.size();
    const std::size_t used =
        build_plain_records(builder, text.data(), text.size(), batch.data(), stride, count);
    std::size_t expected_used = 0, expected_count = 0;
    for (const std::string& row : rows) {
        std::vector<unsigned char> record(length + 8, 0xEE);
        // The scalar way, row by row, gives the expected records, up to the first row it refuses.
        if (build_plain_record_scalar(builder, row.data(), row.size(), record.data()) == 0)
            break;
        EXPECT_EQ(hex_of(batch.data() + expected_count * stride, length),
                  hex_of(record.data(), length))
            << row;
        ++expected_count;
        expected_used += row.size();
    }
    EXPECT_EQ(count, expected_count);
    // used is the number of text bytes consumed: the sum of the lengths of the rows built.
    EXPECT_EQ(used, expected_used);
}

// Random layouts of numbers (now and then a text or a binary field between
// them), random rows of mostly plain values.
TEST(RecordChunks, RandomLayoutsAreTheScalarWays)
{
    for_each_kernel([](const std::string& kernel, bool vector) {
        std::mt19937 random(27);
        auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        int taken = 0, plain_rows = 0;
        for (int round = 0; round < 150; ++round) {
            std::string copybook = "01 R.\n";
            // Each layout has 1 to 24 fields.
            const unsigned count = 1 + below(24);
            for (unsigned i = 0; i < count; ++i) {
                // Of 20 kinds, 0 is a text, 1 is a binary, 2 to 10 are packed and 11 to 19 are
                // zoned, with a leading sign when sign is 2.
                const unsigned kind = below(20);
                std::string picture;
                if (kind == 0) {
                    picture = "X(" + std::to_string(1 + below(12)) + ")";
                } else if (kind == 1) {
                    picture = "S9(4) COMP";
                } else {
                    // 1 to 15 digits with a scale from 0 up to all of them; when the scale takes
                    // every digit, the picture is written as V9(n).
                    const unsigned digits = 1 + below(15), scale = below(digits + 1);
                    const unsigned sign = below(3);
                    picture = std::string(sign == 0 ? "" : "S") + "9(" +
                              std::to_string(digits - scale) + ")";
                    if (digits == scale)
                        picture =
                            std::string(sign == 0 ? "" : "S") + "V9(" + std::to_string(scale) + ")";
                    else if (scale != 0)
                        picture += "V9(" + std::to_string(scale) + ")";
                    picture += kind < 11 ? " COMP-3" : sign == 2 ? " SIGN LEADING" : "";
                }
                copybook += "05 F" + std::to_string(i) + " PIC " + picture + ".\n";
            }
            SCOPED_TRACE(kernel + ": " + copybook);
            row_fixture f(copybook.c_str());
            record_builder builder;
            begin_records_from_rows(builder, f.plan, builtin_page(), nullptr);
            ASSERT_TRUE(builds_plain_records(builder));
            std::vector<std::string> rows;
            for (int r = 0; r < 40; ++r) {
                std::vector<std::string> cells;
                bool plain = true;
                for (const plain_field& field : builder.plain) {
                    const bool number =
                        field.shape.kind == FIELD_PACKED || field.shape.kind == FIELD_ZONED;
                    // One number cell in eight is random text that may be no plain value, so the
                    // row is then not counted as plain.
                    if (number && below(8) == 0) {
                        cells.push_back(random_number(field.shape, random));
                        plain = false;
                    } else {
                        cells.push_back(plain_cell(field, random));
                    }
                }
                const std::string row = row_of(cells, below(4) == 0 ? "\r\n" : "\n");
                const bool took = expect_same_record(f, builder, row, row.size());
                // Without chunks every field goes the scalar way, so the row is not expected of
                // the vector way.
                plain &= !builder.chunks.empty(); // else all its fields go the scalar way
                if (plain && vector) {
                    EXPECT_TRUE(took) << "the vector way refused " << row;
                }
                plain_rows += plain;
                taken += took;
                rows.push_back(row);
            }
            // The forty rows are also built as one batch.
            expect_same_batch(builder, f.layout.length, rows);
        }
        if (vector) {
            // The vector way must take more than seven eighths of the plain rows; with avx2 forced
            // it takes none.
            EXPECT_GT(taken, plain_rows - plain_rows / 8);
        } else {
            EXPECT_EQ(taken, 0);
        }
    });
}

} // namespace
