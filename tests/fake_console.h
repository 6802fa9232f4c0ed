// A scripted console and file dialog, linked in place of the real ones.
#pragma once

#include "win32_api.h"

#include <deque>
#include <string>
#include <vector>

// How Wine returns a path that takes more bytes than the buffer holds (with
// UTF-8 as the code page): as a success, the path cut to the buffer, with or
// without a terminator, and the file's name whole in the title buffer.
enum class cut_path { no, unterminated, terminated };

struct dialog_answer {
    std::string path;    // the chosen path, when not cancelled
    bool cancel = false; // the user cancelled
    DWORD error = 0;     // the dialog could not be shown: its extended error
    cut_path cut = cut_path::no;
};

struct dialog_call {
    std::string title;
    std::string initial_name; // the file name box as the dialog opened
    DWORD filter_index;
    DWORD struct_size;
    std::vector<std::string> filters;
};

struct fake_console {
    std::deque<dialog_answer> dialog_answers;
    std::deque<int> keys;        // -1: no console keyboard
    std::deque<int> input_chars; // EOF once empty
    std::vector<dialog_call> dialog_calls;
    bool desktop = true;       // false: no dialog window can be created
    int stderr_columns = 0;    // the terminal's width; 0: standard error is none
    int status_line_news = 0;  // what take_status_line_news returns, once
    std::string status_eraser; // the last eraser released
    int keys_read = 0;
    int input_chars_read = 0;
};

extern fake_console console_script;

// Forgets every answer and call, and empties the dialog's remembered path.
void reset_console_script();
