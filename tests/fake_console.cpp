/*
 * Supplies a console_calls set whose keyboard, character input, desktop check, terminal width,
 * file dialog and status-line hooks read from, and record into, the global console_script, so a
 * test drives the console by filling queues. Each scripted call takes the front of its queue, or
 * gives a fixed answer once the queue is empty, and the dialog also records every call it
 * receives. reset_console_script installs these calls first, then runs choose_output_file once
 * with an empty answer so the library forgets any remembered name, and finally clears the script
 * again.
 */
#include "fake_console.h"

#include "Generic7.h"
#include "console.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

fake_console console_script;

namespace {

// Set by each dialog call and read back through scripted_dialog_error, since the real dialog's
// extended error outlives the call that set it.
DWORD dialog_error = 0;

BOOL scripted_dialog(OPENFILENAMEA* record)
{
    dialog_call call{
        record->lpstrTitle, record->lpstrFile, record->nFilterIndex, record->lStructSize, {}};
    // The filter is a run of NUL-terminated strings ended by an empty one; each string is recorded
    // in turn.
    for (const char* entry = record->lpstrFilter; *entry != '\0'; entry += std::strlen(entry) + 1)
        call.filters.push_back(entry);
    console_script.dialog_calls.push_back(call);

    dialog_error = 0;
    // With no answer queued, the dialog fails as one that could not be shown.
    if (console_script.dialog_answers.empty()) {
        dialog_error = CDERR_DIALOGFAILURE;
        return FALSE;
    }
    dialog_answer answer = console_script.dialog_answers.front();
    console_script.dialog_answers.pop_front();
    dialog_error = answer.error;
    if (answer.cancel || answer.error != 0)
        return FALSE;
    // The file's name, without its folder, as the real dialog gives it.
    std::string title = answer.path.substr(answer.path.rfind('/') + 1);
    if (answer.cut != cut_path::no) {
        // Exactly nMaxFile bytes of the path go into the buffer, with no terminator unless
        // cut_path::terminated puts one in the buffer's last byte.
        std::memcpy(record->lpstrFile, answer.path.c_str(), record->nMaxFile);
        if (answer.cut == cut_path::terminated)
            record->lpstrFile[record->nMaxFile - 1] = '\0';
    } else if (answer.path.size() >= record->nMaxFile) {
        // As the real dialog: the size it needed in the first two bytes.
        WORD needed = static_cast<WORD>(answer.path.size() + 1);
        // The needed size counts the terminator: a 300-byte path gives 301.
        std::memcpy(record->lpstrFile, &needed, sizeof needed);
        dialog_error = FNERR_BUFFERTOOSMALL;
        return FALSE;
    } else {
        std::memcpy(record->lpstrFile, answer.path.c_str(), answer.path.size() + 1);
    }
    // The title is the part after the last '/', or the whole path when there is none, since npos +
    // 1 is 0.
    std::memcpy(record->lpstrFileTitle, title.c_str(), title.size() + 1);
    return TRUE;
}

DWORD scripted_dialog_error()
{
    return dialog_error;
}

int scripted_key()
{
    // Counted even when the queue is empty, so a test sees every attempt to read.
    ++console_script.keys_read;
    if (console_script.keys.empty())
        return -1;
    int key = console_script.keys.front();
    console_script.keys.pop_front();
    return key;
}

int scripted_input_char(bool)
{
    ++console_script.input_chars_read;
    if (console_script.input_chars.empty())
        return EOF;
    int c = console_script.input_chars.front();
    console_script.input_chars.pop_front();
    return c;
}

bool file_exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool scripted_desktop()
{
    return console_script.desktop;
}

int scripted_columns()
{
    return console_script.stderr_columns;
}

void scripted_eraser(const char* eraser, std::size_t length)
{
    console_script.status_eraser.assign(eraser, length);
}

int scripted_news()
{
    // The news is handed out once and then reset to 0.
    int news = console_script.status_line_news;
    console_script.status_line_news = 0;
    return news;
}

// The scripted parts; the rest as when no console is there.
console_calls scripted_console()
{
    // Starting from absent_console, the hooks not set here behave as they do when there is no
    // console.
    console_calls calls = absent_console;
    calls.read_console_key = scripted_key;
    calls.read_input_char = scripted_input_char;
    calls.path_exists = file_exists;
    calls.desktop_available = scripted_desktop;
    calls.stderr_terminal_columns = scripted_columns;
    calls.get_open_file_name = scripted_dialog;
    calls.dialog_error = scripted_dialog_error;
    calls.release_status_line_signals = scripted_eraser;
    calls.take_status_line_news = scripted_news;
    return calls;
}

} // namespace

void reset_console_script()
{
    // The scripted calls go in first, so that choose_output_file below uses them.
    console = scripted_console();
    console_script = fake_console{};
    // Choosing an empty path clears the library's remembered name.
    console_script.dialog_answers.push_back({""});
    choose_output_file();
    // The answer and the call that the clearing step made are forgotten as well.
    console_script = fake_console{};
}
