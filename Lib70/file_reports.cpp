// The file reports on standard error.
#include "Generic7.h"
#include "output_choice.h"

#include "command_line.h"
#include "console.h"

#include <cstdio>

namespace {

// Where the file reports say they come from. Stored reports and scripts match
// on this text, so it stays the same on every platform and in every layout.
const char source_location[] = "\\Work\\C70\\Lib70\\Generic7.cpp";

const char altered_name_message[] =
    "the name has characters (shown as ?) that this system's code page lacks: no file was "
    "opened by it\n";

bool standard_output_is_run_file = false;
bool standard_error_is_run_file = false;

bool stream_is_run_file(std::FILE* stream, const char* name, bool& found)
{
    bool input = run_input_handle != INVALID_HANDLE_VALUE
                     ? stream_is_file(stream, run_input_handle)
                     : stream_is_named_file(stream, run_input_name);
    found =
        found || input ||
        (run_output_handle != INVALID_HANDLE_VALUE && stream_is_file(stream, run_output_handle)) ||
        stream_is_named_file(stream, name);
    return found;
}

// Room for the longest name Windows passes, in any code page.
char report_text[4 * 32768 + 512];

} // namespace

const char* run_input_name = nullptr;
HANDLE run_input_handle = INVALID_HANDLE_VALUE;
HANDLE run_output_handle = INVALID_HANDLE_VALUE;

std::FILE* message_stream(const char* name)
{
    bool output_excluded = stream_is_run_file(stdout, name, standard_output_is_run_file);
    if (!stream_is_run_file(stderr, name, standard_error_is_run_file))
        return stderr;
    return output_excluded ? nullptr : stdout;
}

void report_file_error(int line, const char* message_format, const char* name)
{
    const char* altered = altered_argument(name);
    // The type message goes first, in a log of both streams. It is flushed
    // only here, not when written: a reader of standard output that has gone
    // away then ends the run after its conversion, not before.
    std::fflush(stdout);
    std::FILE* stream = message_stream(name);
    if (stream == nullptr)
        return;
    int length =
        std::snprintf(report_text, sizeof report_text, "\n%s\n%d\n", source_location, line);
    std::snprintf(report_text + length, sizeof report_text - length, message_format,
                  altered != nullptr ? altered
                  : name != nullptr  ? name
                                     : "(null)");
    write_text(stream, report_text);
    if (altered != nullptr)
        write_text(stream, altered_name_message);
}
