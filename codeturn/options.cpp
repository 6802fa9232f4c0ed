// The command's options, parsed once into a run_options.
#include "options.h"

#include "Generic7.h"
#include "command_line.h"
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// From the project's version in CMakeLists.txt.
const char program_version[] = CODETURN_VERSION;

// "--name" or "--name=value": whether word is that option, and its value
// (nullptr when none was given).
bool option_matches(const char* word, const char* name, const char*& value)
{
    std::size_t length = std::strlen(name);
    if (std::strncmp(word, name, length) != 0)
        return false;
    if (word[length] == '\0') {
        value = nullptr;
        return true;
    }
    if (word[length] == '=') {
        value = word + length + 1;
        return true;
    }
    return false;
}

// An option error is an error: its line and the usage go to standard error,
// never into the data that standard output may carry.
int refuse(const char* format, ...) CODETURN_PRINTF_LIKE(1, 2);
int refuse(const char* format, ...)
{
    // Room for the longest word Windows passes, in any code page.
    static char message[4 * 32768 + 256];
    int length = std::snprintf(message, sizeof message, "codeturn: ");
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message + length, sizeof message - length - 1, format, arguments);
    va_end(arguments);
    std::strcat(message, "\n");
    console.write_text(stderr, message);
    print_usage(stderr);
    return 5;
}

// An option without a value, such as --nl.
int set_flag(const char* word, const char* value, bool& flag)
{
    if (value != nullptr)
        return refuse("option '%s' takes no value", word);
    flag = true;
    return 0;
}

enum decimal_value : int {
    DECIMAL_IN_RANGE,
    DECIMAL_TOO_LARGE, // digits only, but more than largest
    NOT_DECIMAL,
};

// A value of decimal digits only, leading zeros allowed, at most largest.
decimal_value parse_decimal(const char* value, std::uint32_t largest, std::uint32_t& number)
{
    std::size_t digits = std::strlen(value);
    if (digits == 0 || std::strspn(value, "0123456789") != digits)
        return NOT_DECIMAL;
    number = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        number = number * 10 + static_cast<std::uint32_t>(value[i] - '0');
        if (number > largest)
            return DECIMAL_TOO_LARGE;
    }
    return DECIMAL_IN_RANGE;
}

// --code-page=N: N in decimal, leading zeros allowed, as IBM writes 037.
// Whether the page needs --utf8 is decided once every option is read.
int set_code_page(const char* word, const char* value, run_options& options)
{
    if (value == nullptr)
        return refuse("option '%s' needs a value, as in --code-page=037", word);
    std::uint32_t parsed = 0;
    decimal_value kind = parse_decimal(value, 99999, parsed);
    if (kind == NOT_DECIMAL)
        return refuse("invalid code page in '%s': a number is expected, as in --code-page=037",
                      word);
    char message[200];
    if (kind == DECIMAL_TOO_LARGE) {
        // A number still, only one no code page has: named as typed,
        // without its leading zeros.
        std::size_t zeros = std::strspn(value, "0");
        std::snprintf(message, sizeof message,
                      "code page %.100s is not one this build has (see --list-code-pages)",
                      value + zeros);
        return refuse("%s", message);
    }
    int number = static_cast<int>(parsed);
    options.code_page = find_code_page(number);
    if (options.code_page != nullptr)
        return 0;
    std::snprintf(message, sizeof message,
                  "code page %03d is not one this build has (see --list-code-pages)", number);
    return refuse("%s", message);
}

// A page that does not map one to one onto ISO-8859-1 converts only to and
// from UTF-8.
int check_code_page(const run_options& options)
{
    const code_page_tables* page = options.code_page;
    // The rows of a copybook are UTF-8 whatever the page.
    if (page == nullptr || options.utf8 || options.copybook.path != nullptr ||
        page->latin1_refusal == nullptr)
        return 0;
    char message[300];
    std::snprintf(message, sizeof message,
                  "code page %03d does not map one to one onto ISO-8859-1: %s; with --utf8 it "
                  "converts to and from UTF-8",
                  page->number, page->latin1_refusal);
    return refuse("%s", message);
}

// --record-length=N: N in decimal, from 1 to the longest fixed record.
int set_record_length(const char* word, const char* value, record_settings& records)
{
    if (records.format != NO_RECORDS && records.format != FIXED_RECORDS)
        return refuse("'%s' cannot be combined with --variable-records", word);
    if (value == nullptr)
        return refuse("option '%s' needs a value, as in --record-length=80", word);
    std::uint32_t length = 0;
    if (parse_decimal(value, longest_fixed_record, length) != DECIMAL_IN_RANGE || length == 0)
        return refuse("invalid record length in '%s' (from 1 to 32760)", word);
    records.format = FIXED_RECORDS;
    records.record_length = length;
    return 0;
}

// --variable-records, =rdw or =data: what an RDW's length counts.
int set_variable_records(const char* word, const char* value, record_settings& records)
{
    if (records.format == FIXED_RECORDS)
        return refuse("'%s' cannot be combined with --record-length", word);
    if (value == nullptr || std::strcmp(value, "rdw") == 0)
        records.format = RDW_RECORDS;
    else if (std::strcmp(value, "data") == 0)
        records.format = DATA_LENGTH_RDW_RECORDS;
    else
        return refuse("invalid value in '%s' (rdw or data)", word);
    return 0;
}

// An option whose value is a name or a list that a later step reads;
// example is the option as it could be written.
int set_text(const char* word, const char* value, const char* example, const char*& text)
{
    if (value == nullptr || value[0] == '\0')
        return refuse("option '%s' needs a value, as in %s", word, example);
    text = value;
    return 0;
}

int set_format(const char* word, const char* value, copybook_options& copybook)
{
    if (value != nullptr && std::strcmp(value, "csv") == 0)
        copybook.format = ROWS_CSV;
    else if (value != nullptr && std::strcmp(value, "json") == 0)
        copybook.format = ROWS_JSON;
    else
        return refuse("invalid value in '%s' (csv or json)", word);
    return 0;
}

// The options that only mean something with --copybook, and those that
// mean nothing with it.
int check_copybook_options(const run_options& options, bool format_given)
{
    const copybook_options& copybook = options.copybook;
    if (copybook.path == nullptr) {
        const char* needs = format_given       ? "--format"
                            : copybook.segment ? "--segment"
                            : copybook.strict  ? "--strict"
                                               : nullptr;
        if (needs != nullptr)
            return refuse("'%s' needs --copybook", needs);
        return 0;
    }
    if (options.nl_is_lf)
        return refuse("'%s' cannot be combined with --copybook: text fields go through the "
                      "code page whole",
                      "--nl");
    if (options.utf8)
        return refuse("'%s' cannot be combined with --copybook: its rows are UTF-8 already",
                      "--utf8");
    return 0;
}

} // namespace

// A word that begins with "--" before input_file is an option, "--" alone
// ends them. A lone "-" or a name with one leading "-" is a file name.
bool is_option_word(const char* word)
{
    return word[0] == '-' && word[1] == '-';
}

void print_usage(std::FILE* stream)
{
    std::fputs("\n\nProgram to convert ebcdic to ascii and vise versa\n\n", stream);
    std::fputs("codeturn input_file output_file [EA] \n", stream);
    std::fputs("if trouble occurs with conversions, another command line argument\n", stream);
    std::fputs("of E or A can be used to force input to Ebcdic or Ascii\n", stream);
}

void print_help()
{
    std::fputs("Usage: codeturn [OPTION]... input_file output_file [EA]\n"
               "Convert a file between the EBCDIC and ASCII character codes.\n"
               "\n"
               "The input code is detected from the first block; a third word beginning\n"
               "with E or A forces EBCDIC or ASCII input. An output name beginning with\n"
#ifdef _WIN32
               "\"-\" or \"/\" opens the file dialog. Options go before input_file:\n"
#else
               "\"-\" opens the file chooser. Options go before input_file:\n"
#endif
               "\n"
               "  --code-page=N      the EBCDIC side is IBM code page N (037, 273, 500, 1047,\n"
               "                     ...), the other side ISO-8859-1; without it the\n"
               "                     built-in tables\n"
               "  --utf8             the other side is UTF-8 instead of ISO-8859-1; every\n"
               "                     page of --list-code-pages, and the built-in tables\n"
               "  --substitute       with --utf8, what cannot be converted becomes the\n"
               "                     EBCDIC SUB (0x3F) or U+FFFD, counted, instead of\n"
               "                     ending the run\n"
               "  --list-code-pages  show the code pages of --code-page and exit\n"
               "  --nl               EBCDIC NL (0x15) and LF convert to each other, as in\n"
               "                     z/OS UNIX text files\n"
               "  --record-length=N  EBCDIC records of N bytes (1 to 32760) to lines, and\n"
               "                     ASCII lines to such records, padded with EBCDIC blanks\n"
               "  --variable-records[=rdw|data]\n"
               "                     EBCDIC records led by a record descriptor word (RDW)\n"
               "                     to lines, and ASCII lines to such records; the RDW's\n"
               "                     length counts the RDW too (rdw, the default) or only\n"
               "                     the data (data)\n"
               "  --keep-blanks      records to lines or fields: keep the trailing blanks\n"
               "  --copybook=FILE    the records are laid out by the COBOL copybook in FILE:\n"
               "                     each becomes a row of CSV (with a header row) or JSON\n"
               "                     Lines, in UTF-8; such CSV becomes records again\n"
               "  --format=csv|json  the rows of --copybook: CSV (the default) or JSON Lines\n"
               "  --segment=FIELD:VALUE=GROUP[,VALUE=GROUP...]\n"
               "                     with --copybook: which REDEFINES alternative a record\n"
               "                     holds, by the value of FIELD\n"
               "  --strict           with --copybook: a value that cannot be decoded ends\n"
               "                     the run with status 4 instead of being left empty\n"
               "  --no-progress      no status line on a terminal during a long conversion\n"
               "  --help             show this text and exit\n"
               "  --version          show the version and licence and exit\n"
               "  --                 end of options: the next word is input_file\n",
               stdout);
}

void print_version()
{
    std::printf("codeturn %s\n", program_version);
    std::fputs("Copyright (C) 2026 the codeturn developers.\n"
               "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
               "This is free software: you are free to change and redistribute it.\n"
               "There is NO WARRANTY, to the extent permitted by law.\n",
               stdout);
}

void print_code_pages()
{
    for (int i = 0; i < code_page_count; ++i) {
        char number[12];
        std::snprintf(number, sizeof number, "%03d", code_pages[i].number);
        if (code_pages[i].latin1_refusal == nullptr)
            std::printf("%-6s%s\n", number, code_pages[i].name);
        else
            std::printf("%-6s%-9sneeds --utf8\n", number, code_pages[i].name);
    }
}

int parse_options(int argc, char** argv, run_options& options)
{
    int index = 1;
    bool format_given = false;
    for (; index < argc && is_option_word(argv[index]); ++index) {
        const char* word = argv[index];
        const char* value = nullptr;
        // A word whose characters the code page lacked arrives with
        // look-alikes ("\u2010\u2010nl" as "--nl"): it is not what was typed,
        // neither an option nor the "--" that ends them.
        if (const char* shown = altered_argument(word))
            return refuse("unknown option '%s': it has characters (shown as ?) that this "
                          "system's code page lacks",
                          shown);
        if (word[2] == '\0') {
            ++index; // "--": what follows is input_file
            break;
        }
        int refusal = 0;
        if (option_matches(word, "--help", value))
            refusal = set_flag(word, value, options.show_help);
        else if (option_matches(word, "--version", value))
            refusal = set_flag(word, value, options.show_version);
        else if (option_matches(word, "--list-code-pages", value))
            refusal = set_flag(word, value, options.list_code_pages);
        else if (option_matches(word, "--code-page", value))
            refusal = set_code_page(word, value, options);
        else if (option_matches(word, "--utf8", value))
            refusal = set_flag(word, value, options.utf8);
        else if (option_matches(word, "--substitute", value))
            refusal = set_flag(word, value, options.substitute);
        else if (option_matches(word, "--nl", value))
            refusal = set_flag(word, value, options.nl_is_lf);
        else if (option_matches(word, "--record-length", value))
            refusal = set_record_length(word, value, options.records);
        else if (option_matches(word, "--variable-records", value))
            refusal = set_variable_records(word, value, options.records);
        else if (option_matches(word, "--keep-blanks", value))
            refusal = set_flag(word, value, options.records.keep_blanks);
        else if (option_matches(word, "--copybook", value))
            refusal = set_text(word, value, "--copybook=record.cpy", options.copybook.path);
        else if (option_matches(word, "--format", value)) {
            refusal = set_format(word, value, options.copybook);
            format_given = true;
        } else if (option_matches(word, "--segment", value))
            refusal =
                set_text(word, value, "--segment=KIND:H=HEADER,D=DETAIL", options.copybook.segment);
        else if (option_matches(word, "--strict", value))
            refusal = set_flag(word, value, options.copybook.strict);
        else if (option_matches(word, "--no-progress", value))
            refusal = set_flag(word, value, options.no_progress);
        else
            refusal = refuse("unknown option '%s'", word);
        if (refusal != 0)
            return refusal;
    }
    if (options.records.keep_blanks && options.records.format == NO_RECORDS &&
        options.copybook.path == nullptr)
        return refuse("'%s' needs --record-length, --variable-records or --copybook",
                      "--keep-blanks");
    if (options.substitute && !options.utf8)
        return refuse("'%s' needs --utf8", "--substitute");
    if (int refusal = check_copybook_options(options, format_given); refusal != 0)
        return refusal;
    if (int refusal = check_code_page(options); refusal != 0)
        return refusal;
    options.records.counts_characters = options.utf8;
    // The word after output_file forces the input code by its first
    // character: one that arrived as a look-alike ("Ｅ" as "E") must not.
    if (index + 2 < argc)
        if (const char* shown = altered_argument(argv[index + 2]))
            return refuse("the word '%s' after output_file has characters (shown as ?) that this "
                          "system's code page lacks",
                          shown);
    options.first_operand = index;
    return 0;
}
