#include "fake_console.h"

#include "Generic7.h"
#include "console.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

fake_console console_script;

namespace {
DWORD dialog_error = 0;
}

void reset_console_script()
{
    console_script = fake_console{};
    // Choosing an empty path clears the library's remembered name.
    console_script.dialog_answers.push_back({""});
    choose_output_file();
    console_script = fake_console{};
}

BOOL GetOpenFileNameA(OPENFILENAMEA* record)
{
    dialog_call call{
        record->lpstrTitle, record->lpstrFile, record->nFilterIndex, record->lStructSize, {}};
    for (const char* entry = record->lpstrFilter; *entry != '\0'; entry += std::strlen(entry) + 1)
        call.filters.push_back(entry);
    console_script.dialog_calls.push_back(call);

    dialog_error = 0;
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
        std::memcpy(record->lpstrFile, answer.path.c_str(), record->nMaxFile);
        if (answer.cut == cut_path::terminated)
            record->lpstrFile[record->nMaxFile - 1] = '\0';
    } else if (answer.path.size() >= record->nMaxFile) {
        // As the real dialog: the size it needed in the first two bytes.
        WORD needed = static_cast<WORD>(answer.path.size() + 1);
        std::memcpy(record->lpstrFile, &needed, sizeof needed);
        dialog_error = FNERR_BUFFERTOOSMALL;
        return FALSE;
    } else {
        std::memcpy(record->lpstrFile, answer.path.c_str(), answer.path.size() + 1);
    }
    std::memcpy(record->lpstrFileTitle, title.c_str(), title.size() + 1);
    return TRUE;
}

DWORD CommDlgExtendedError()
{
    return dialog_error;
}

int read_console_key()
{
    ++console_script.keys_read;
    if (console_script.keys.empty())
        return -1;
    int key = console_script.keys.front();
    console_script.keys.pop_front();
    return key;
}

int read_input_char(bool)
{
    ++console_script.input_chars_read;
    if (console_script.input_chars.empty())
        return EOF;
    int c = console_script.input_chars.front();
    console_script.input_chars.pop_front();
    return c;
}

bool path_exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool desktop_available()
{
    return console_script.desktop;
}

bool stream_is_file(std::FILE*, HANDLE)
{
    return false;
}

bool stream_is_named_file(std::FILE*, const char*)
{
    return false;
}

void write_text(std::FILE* stream, const char* text)
{
    std::fputs(text, stream);
}

int stderr_terminal_columns()
{
    return console_script.stderr_columns;
}

void watch_status_line_signals() {}

void hold_status_line_signals() {}

void release_status_line_signals(const char* eraser, std::size_t length)
{
    console_script.status_eraser.assign(eraser, length);
}

int take_status_line_news()
{
    int news = console_script.status_line_news;
    console_script.status_line_news = 0;
    return news;
}
