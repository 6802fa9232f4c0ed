// The options before input_file, and the hint for blank-padded EBCDIC.
#include "options.h"
#include "run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One parse_options call: its status, the options it filled in, and the first line it wrote to
// standard error.
struct parsed {
    int status;
    run_options options;
    std::string error;
};

parsed parse(std::vector<std::string> words)
{
    // The program name goes first, as argv[0], so operand indexes count as they do in main.
    words.insert(words.begin(), "codeturn");
    std::vector<char*> argv;
    // argv points into the strings of words, which outlive the call; a null pointer ends it, as in
    // main.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    parsed result{};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Standard output and standard error are captured around this one call only.
    result.status = parse_options(static_cast<int>(words.size()), argv.data(), result.options);
    std::string error = ::testing::internal::GetCapturedStderr();
    // Nothing on standard output, which may carry the data: a refusal shows
    // its line, then the usage, on standard error; an accepted line nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::size_t line_end = error.find('\n');
    // The first line keeps its newline; when there is no newline, substr with npos takes the whole
    // text.
    result.error = error.substr(0, line_end == std::string::npos ? line_end : line_end + 1);
    std::string usage = error.substr(result.error.size());
    // The rest of standard error is the usage: empty on success, and on a refusal it starts right
    // after the error line with a blank line and then the usage's first words.
    EXPECT_EQ(usage.empty(), result.status == 0);
    EXPECT_EQ(usage.find("\n\nProgram to convert ebcdic to ascii"),
              result.status == 0 ? std::string::npos : 0);
    return result;
}

int page_number(const run_options& options)
{
    // 0 stands for the built-in tables, which no page record describes.
    return options.code_page != nullptr ? options.code_page->number : 0;
}

TEST(Options, AcceptedWordsAndWhereTheOperandsBegin)
{
    struct accepted_case {
        std::vector<std::string> words;
        // The index in argv of the first operand, counting the program name as 0: for {"--nl",
        // "in", "out"} it is 2.
        int first_operand;
        int code_page; // 0: built-in tables
        bool nl;
    };
    // A lone "-" and words like "-x" are operands. "--" ends the options and is skipped, so
    // "--odd-name" after it is an operand. An option after the first operand is an operand too, so
    // "--nl" there leaves nl off. The last --code-page wins, and leading zeros still read as a
    // number.
    const accepted_case cases[] = {
        {{"in", "out"}, 1, 0, false},
        {{}, 1, 0, false},
        {{"--", "--odd-name", "out"}, 2, 0, false},
        {{"--", "--", "out"}, 2, 0, false},
        {{"-", "out"}, 1, 0, false},
        {{"-x", "out"}, 1, 0, false},
        {{"--nl", "in", "out"}, 2, 0, true},
        {{"--code-page=037", "in", "out"}, 2, 37, false},
        {{"--code-page=1047", "--nl", "--", "in", "out"}, 4, 1047, true},
        {{"--code-page=00500", "in"}, 2, 500, false},
        {{"--code-page=273", "--code-page=871", "in", "out"}, 3, 871, false},
        {{"in", "--nl", "out"}, 1, 0, false},
        {{"--nl"}, 2, 0, true},
    };
    for (const accepted_case& c : cases) {
        // PrintToString names a failing case by its words.
        std::string what = ::testing::PrintToString(c.words);
        parsed result = parse(c.words);
        EXPECT_EQ(result.status, 0) << what;
        EXPECT_EQ(result.error, "") << what;
        EXPECT_EQ(result.options.first_operand, c.first_operand) << what;
        EXPECT_EQ(page_number(result.options), c.code_page) << what;
        EXPECT_EQ(result.options.nl_is_lf, c.nl) << what;
    }
}

TEST(Options, InformationOptions)
{
    // Each information option sets only its flag; the words after --version still parse.
    EXPECT_TRUE(parse({"--help"}).options.show_help);
    EXPECT_TRUE(parse({"--version", "in", "out"}).options.show_version);
    EXPECT_TRUE(parse({"--list-code-pages"}).options.list_code_pages);
}

TEST(Options, RefusalsNameTheWordInOneLine)
{
    struct refused_case {
        std::vector<std::string> words;
        const char* error;
    };
    const refused_case cases[] = {
        {{"--bogus", "in", "out"}, "codeturn: unknown option '--bogus'\n"},
        {{"--nl", "--NL", "in", "out"}, "codeturn: unknown option '--NL'\n"},
        {{"--nlx", "in", "out"}, "codeturn: unknown option '--nlx'\n"},
        {{"--nl=yes", "in", "out"}, "codeturn: option '--nl=yes' takes no value\n"},
        {{"--help=all"}, "codeturn: option '--help=all' takes no value\n"},
        {{"--code-page", "037", "in", "out"},
         "codeturn: option '--code-page' needs a value, as in --code-page=037\n"},
        {{"--code-page=", "in", "out"},
         "codeturn: invalid code page in '--code-page=': a number is expected, as in "
         "--code-page=037\n"},
        {{"--code-page=IBM037", "in", "out"},
         "codeturn: invalid code page in '--code-page=IBM037': a number is expected, as in "
         "--code-page=037\n"},
        {{"--code-page=-37", "in", "out"},
         "codeturn: invalid code page in '--code-page=-37': a number is expected, as in "
         "--code-page=037\n"},
        // Too large for any code page, and still a number.
        {{"--code-page=99999999999999999999", "in", "out"},
         "codeturn: code page 99999999999999999999 is not one this build has (see "
         "--list-code-pages)\n"},
        {{"--code-page=100000", "in", "out"},
         "codeturn: code page 100000 is not one this build has (see --list-code-pages)\n"},
        {{"--code-page=437", "in", "out"},
         "codeturn: code page 437 is not one this build has (see --list-code-pages)\n"},
        {{"--code-page=1140", "in", "out"},
         "codeturn: code page 1140 does not map one to one onto ISO-8859-1: its byte 0x9F is "
         "U+20AC, which ISO-8859-1 does not have\n"},
        {{"--code-page=285", "in", "out"},
         "codeturn: code page 285 does not map one to one onto ISO-8859-1: its byte 0xA1 is "
         "U+203E, which ISO-8859-1 does not have\n"},
    };
    for (const refused_case& c : cases) {
        parsed result = parse(c.words);
        // Every refusal returns 5 and writes exactly one line, naming the word as it was given.
        EXPECT_EQ(result.status, 5) << c.error;
        EXPECT_EQ(result.error, c.error);
    }
}

// Records of 80 bytes: text in EBCDIC, the rest blanks (0x40).
std::vector<unsigned char> padded_records(int records, int text_length)
{
    std::vector<unsigned char> bytes;
    for (int record = 0; record < records; ++record)
        for (int column = 0; column < 80; ++column)
            bytes.push_back(column < text_length ? 0xC1 + column % 9 : 0x40);
    return bytes;
}

std::vector<unsigned char> text_of(const std::string& text)
{
    // The text's bytes as they are, without a terminator.
    return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(PaddedEbcdicHint, BlanksMustLeadAndWithTheHighBytesOutnumberTheRest)
{
    struct hint_case {
        const char* what;
        std::vector<unsigned char> block;
        bool hint;
    };
    std::string prose;
    for (int i = 0; i < 50; ++i)
        prose += "The quick brown fox jumps over the lazy dog, 0123456789.\n";
    // 60 blanks followed by 60 bytes of 0xC1: 0x40 only ties for the most frequent byte, and that
    // is not enough for the hint.
    std::vector<unsigned char> blanks_tie_letters(60, 0x40);
    blanks_tie_letters.resize(120, 0xC1);
    const hint_case cases[] = {
        {"cards with 20 columns of text", padded_records(40, 20), true},
        {"cards with 35 columns of text", padded_records(40, 35), true},
        {"one blank record", padded_records(1, 0), true},
        {"ASCII prose", text_of(prose), false},
        {"ASCII blanks", std::vector<unsigned char>(100, ' '), false},
        {"empty block", {}, false},
        {"0x40 leads but is no majority", text_of("@@@@@@abcdabcdabcdabcd"), false},
        {"0x40 ties with a letter for the lead", blanks_tie_letters, false},
        {"exactly half",
         text_of(std::string(50, '@') + std::string(25, 'a') + std::string(25, 'b')), false},
        {"one more than half", text_of(std::string(51, '@') + std::string(49, 'a')), true},
    };
    // The block's size is passed as a 32-bit count.
    for (const hint_case& c : cases)
        EXPECT_EQ(
            looks_like_padded_ebcdic(c.block.data(), static_cast<std::uint32_t>(c.block.size())),
            c.hint)
            << c.what;
}

} // namespace
