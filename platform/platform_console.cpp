// The platform's console services and file dialog, as one table.
#include "console.h"

#include "command_line.h"

const console_calls platform_console = {
    read_console_key,
    read_input_char,
    path_exists,
    desktop_available,
    stream_is_file,
    stream_is_named_file,
    write_text,
    stderr_terminal_columns,
    // Through a plain function: the dialog's own calling convention is the
    // system's.
    [](OPENFILENAMEA* record) -> BOOL { return show_file_dialog(record); },
    []() -> DWORD { return CommDlgExtendedError(); },
    watch_status_line_signals,
    hold_status_line_signals,
    release_status_line_signals,
    take_status_line_news,
};
