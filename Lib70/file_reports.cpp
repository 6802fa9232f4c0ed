// The file reports on standard error.
#include "Generic7.h"

#include "command_line.h"

#include <cstdio>

namespace {

// Where the file reports say they come from. Stored reports and scripts match
// on this text, so it stays the same on every platform and in every layout.
const char source_location[] = "\\Work\\C70\\Lib70\\Generic7.cpp";

const char altered_name_message[] =
    "the name has characters (shown as ?) that this system's code page lacks: no file was "
    "opened by it\n";

} // namespace

void report_file_error(int line, const char* message_format, const char* name)
{
    const char* altered = altered_argument(name);
    // The type message goes first, in a log of both streams. It is flushed
    // only here, not when written: a reader of standard output that has gone
    // away then ends the run after its conversion, not before.
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n%d\n", source_location, line);
    std::fprintf(stderr, message_format,
                 altered != nullptr ? altered
                 : name != nullptr  ? name
                                    : "(null)");
    if (altered != nullptr)
        std::fputs(altered_name_message, stderr);
}
