// The command's options, parsed once into a run_options.
#include "options.h"

#include <cstdio>
#include <cstring>

namespace {

const char program_version[] = "1.0.0";

// A word that begins with "--" before input_file is an option, "--" alone
// ends them. A lone "-" or a name with one leading "-" is a file name.
bool is_option(const char* word)
{
    return word[0] == '-' && word[1] == '-';
}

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

int refuse(const char* format, const char* word)
{
    std::fprintf(stderr, "codeturn: ");
    std::fprintf(stderr, format, word);
    std::fputc('\n', stderr);
    print_usage();
    return 5;
}

} // namespace

void print_usage()
{
    std::fputs("\n\nProgram to convert ebcdic to ascii and vise versa\n\n", stdout);
    std::fputs("codeturn input_file output_file [EA] \n", stdout);
    std::fputs("if trouble occurs with conversions, another command line argument\n", stdout);
    std::fputs("of E or A can be used to force input to Ebcdic or Ascii\n", stdout);
}

void print_help()
{
    std::fputs("Usage: codeturn [OPTION]... input_file output_file [EA]\n"
               "Convert a file between the EBCDIC and ASCII character codes.\n"
               "\n"
               "The input code is detected from the first block; a third word beginning\n"
               "with E or A forces EBCDIC or ASCII input. An output name beginning with\n"
               "\"-\" opens the file chooser. Options go before input_file:\n"
               "\n"
               "  --help           show this text and exit\n"
               "  --version        show the version and licence and exit\n"
               "  --               end of options: the next word is input_file\n",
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

int parse_options(int argc, char** argv, run_options& options)
{
    int index = 1;
    for (; index < argc && is_option(argv[index]); ++index) {
        const char* word = argv[index];
        const char* value = nullptr;
        if (word[2] == '\0') {
            ++index; // "--": what follows is input_file
            break;
        }
        if (option_matches(word, "--help", value) && value == nullptr)
            options.show_help = true;
        else if (option_matches(word, "--version", value) && value == nullptr)
            options.show_version = true;
        else
            return refuse("unknown option '%s'", word);
    }
    options.first_operand = index;
    return 0;
}
