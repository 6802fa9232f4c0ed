// The table the library and the run call the console through: until the
// program puts the platform's in it, a console that is not there.
#include "console.h"

namespace {

int no_key()
{
    return -1;
}

int no_input_char(bool)
{
    return EOF;
}

bool nothing_exists(const char*)
{
    return false;
}

bool no_desktop()
{
    return false;
}

bool no_file_on_a_stream(std::FILE*, HANDLE)
{
    return false;
}

bool no_named_file_on_a_stream(std::FILE*, const char*)
{
    return false;
}

void plain_text(std::FILE* stream, const char* text)
{
    std::fputs(text, stream);
}

int no_terminal_columns()
{
    return 0;
}

BOOL no_dialog(OPENFILENAMEA*)
{
    return FALSE;
}

DWORD dialog_failure()
{
    return CDERR_DIALOGFAILURE;
}

void no_signals() {}

void no_eraser(const char*, std::size_t) {}

int no_news()
{
    return 0;
}

} // namespace

constexpr console_calls absent_console = {
    no_key,
    no_input_char,
    nothing_exists,
    no_desktop,
    no_file_on_a_stream,
    no_named_file_on_a_stream,
    plain_text,
    no_terminal_columns,
    no_dialog,
    dialog_failure,
    no_signals,
    no_signals,
    no_eraser,
    no_news,
};

// Set before any code runs: a constant, not a copy made at start-up.
console_calls console = absent_console;
