// The file dialog on POSIX: a chooser on the controlling terminal, never on
// standard input or output, with line editing and Tab completion of file
// names. Enter chooses; Ctrl+D or Escape cancels.
#include "win32_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <readline/readline.h>

namespace {

DWORD dialog_error = 0;
bool dialog_cancelled = false;
const char* prefilled_text = "";

int cancel_dialog(int, int)
{
    dialog_cancelled = true;
    rl_done = 1;
    return 0;
}

// A completed file name ends there: no blank is added after it, which would
// become part of the name.
char** complete_file_name(const char*, int, int)
{
    rl_completion_append_character = '\0';
    return nullptr; // readline goes on with its file name completion
}

int insert_prefilled_text()
{
    rl_insert_text(prefilled_text);
    return 0;
}

void show_heading(FILE* terminal, const OPENFILENAMEA& record)
{
    std::fprintf(terminal, "\n%s\n", record.lpstrTitle != nullptr ? record.lpstrTitle : "Open");
    // The filter list: description, pattern, ..., ending with an empty string.
    const char* entry = record.lpstrFilter;
    DWORD index = 1;
    if (entry != nullptr && *entry != '\0') {
        std::fputs("Files of type:", terminal);
        while (*entry != '\0') {
            const char* pattern = entry + std::strlen(entry) + 1;
            std::fprintf(terminal, "  %s%s", index == record.nFilterIndex ? "[x] " : "[ ] ", entry);
            if (*pattern == '\0')
                break;
            entry = pattern + std::strlen(pattern) + 1;
            ++index;
        }
        std::fputc('\n', terminal);
    }
    std::fputs("Enter chooses, Tab completes, Ctrl+D or Escape cancels.\n", terminal);
    std::fflush(terminal);
}

// The dialog hands back a full path, as the Windows one does.
std::string full_path(const char* typed)
{
    if (typed[0] == '/')
        return typed;
    char* here = getcwd(nullptr, 0);
    std::string path = here != nullptr ? here : ".";
    std::free(here);
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + typed;
}

// Reads one line on the terminal; false when the user cancelled.
bool read_chosen_path(FILE* input, FILE* output, const char* initial, std::string& chosen)
{
    rl_instream = input;
    rl_outstream = output;
    rl_readline_name = "codeturn";
    prefilled_text = initial;
    rl_startup_hook = insert_prefilled_text;
    rl_attempted_completion_function = complete_file_name;
    rl_bind_key(4, cancel_dialog);         // Ctrl+D
    rl_bind_keyseq("\033", cancel_dialog); // a lone Escape; arrow keys still work
    for (;;) {
        dialog_cancelled = false;
        char* line = readline("File name: ");
        prefilled_text = "";
        if (line == nullptr || dialog_cancelled) {
            std::free(line);
            return false;
        }
        chosen = line;
        std::free(line);
        if (!chosen.empty())
            return true;
    }
}

} // namespace

BOOL GetOpenFileNameA(OPENFILENAMEA* record)
{
    dialog_error = 0;
    if (record == nullptr || record->lpstrFile == nullptr || record->nMaxFile == 0) {
        dialog_error = CDERR_INITIALIZATION;
        return FALSE;
    }
    FILE* input = std::fopen("/dev/tty", "r");
    FILE* output = input != nullptr ? std::fopen("/dev/tty", "w") : nullptr;
    if (output == nullptr) {
        if (input != nullptr)
            std::fclose(input);
        dialog_error = CDERR_INITIALIZATION; // no terminal to show it on
        return FALSE;
    }
    show_heading(output, *record);
    // The buffer's current text starts the line, as the Windows dialog shows
    // its file name box; make sure it is terminated within the buffer.
    std::string initial(record->lpstrFile, strnlen(record->lpstrFile, record->nMaxFile));
    std::string typed;
    bool chosen = read_chosen_path(input, output, initial.c_str(), typed);
    std::string path = chosen ? full_path(typed.c_str()) : std::string();
    bool too_long = path.size() >= record->nMaxFile;
    if (too_long)
        std::fprintf(output, "The path is longer than %u characters.\n",
                     static_cast<unsigned>(record->nMaxFile - 1));
    std::fclose(output);
    std::fclose(input);
    if (!chosen)
        return FALSE;
    if (too_long) {
        dialog_error = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    std::memcpy(record->lpstrFile, path.c_str(), path.size() + 1);
    std::size_t name_offset = path.rfind('/') + 1;
    std::size_t dot = path.rfind('.');
    record->nFileOffset = static_cast<WORD>(name_offset);
    record->nFileExtension =
        static_cast<WORD>(dot != std::string::npos && dot > name_offset ? dot + 1 : path.size());
    if (record->lpstrFileTitle != nullptr && record->nMaxFileTitle > 0) {
        std::string title = path.substr(name_offset);
        if (title.size() < record->nMaxFileTitle)
            std::memcpy(record->lpstrFileTitle, title.c_str(), title.size() + 1);
    }
    return TRUE;
}

DWORD CommDlgExtendedError()
{
    return dialog_error;
}
