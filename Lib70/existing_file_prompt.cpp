// The prompt for an existing output file, and the pause and new choice after
// a failed attempt to open the output.
#include "Generic7.h"
#include "output_choice.h"

#include "console.h"

#include <cstdio>

void flush_messages()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

void ask_about_existing_file(const char* name, bool& append_mode)
{
    // The name may be that of a standard stream's file: the prompt then goes
    // where it cannot land in it, and the key is read all the same.
    std::FILE* stream = message_stream(name);
    if (stream != nullptr) {
        write_text(stream, "\n\n");
        write_text(stream, name);
        std::fputs(" aleady exists\n", stream);
        std::fputs("Do you wish to overwrite Y\n", stream);
        std::fputs("Do you wish to abort     Q\n", stream);
        std::fputs("Do you wish to append    A\n", stream);
        std::fputs("Enter a Y, Q, or A ", stream);
    }
    flush_messages();
    int key = read_console_key();
    if (stream != nullptr)
        std::fputs("\n\n", stream);
    flush_messages(); // before the type message, in a log of both streams
    switch (key) {
    case 'Y':
    case 'y':
    case 'O':
    case 'o':
        append_mode = false;
        break;
    case 'A':
    case 'a':
        append_mode = true;
        break;
    case 'N':
    case 'n':
    case 'Q':
    case 'q':
    case 3: // Ctrl+C: the user wants to stop, not to lose the file
        terminate_run(3);
    default:
        break; // any other key keeps overwrite
    }
}

const char* recover_output_name(const char* failed_name)
{
    if (std::FILE* stream = message_stream(failed_name))
        std::fputs("hit return to choose new output file", stream);
    flush_messages();
    read_input_char(input_is_standard_input);
    return choose_output_file();
}
