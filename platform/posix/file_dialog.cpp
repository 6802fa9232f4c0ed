// The file dialog on POSIX: a chooser on the controlling terminal, never on
// standard input or output, with line editing and Tab completion of file
// names. Enter chooses; Ctrl+D or Escape cancels. Paths are put together in
// fixed buffers: only readline itself allocates.
#include "terminal_modes.h"
#include "win32_api.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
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

// readline sets the terminal up for line editing, and itself undoes and
// redoes that around a stop by Ctrl+Z; its modes are held so that a continue
// after any other stop puts them back too. Its modes read keys one by one:
// modes still in line mode are the shell's, after a stop that came between
// setting them and reading them here, and readline sets them up once more.
void prepare_terminal(int meta_flag)
{
    int terminal = fileno(rl_instream);
    struct termios modes;
    rl_prep_terminal(meta_flag);
    bool known = tcgetattr(terminal, &modes) == 0;
    if (known && (modes.c_lflag & ICANON) != 0) {
        rl_deprep_terminal();
        rl_prep_terminal(meta_flag);
        known = tcgetattr(terminal, &modes) == 0;
    }
    if (known && (modes.c_lflag & ICANON) == 0)
        hold_terminal_modes(terminal, modes);
}

void restore_terminal()
{
    release_terminal_modes();
    rl_deprep_terminal();
}

// Reads one line on the terminal, from readline's own allocation (the caller
// frees it); nullptr when the user cancelled.
char* read_chosen_path(FILE* input, FILE* output, const char* initial)
{
    rl_instream = input;
    rl_outstream = output;
    rl_readline_name = "codeturn";
    prefilled_text = initial;
    rl_startup_hook = insert_prefilled_text;
    rl_attempted_completion_function = complete_file_name;
    rl_prep_term_function = prepare_terminal;
    rl_deprep_term_function = restore_terminal;
    rl_bind_key(4, cancel_dialog);         // Ctrl+D
    rl_bind_keyseq("\033", cancel_dialog); // a lone Escape; arrow keys still work
    for (;;) {
        dialog_cancelled = false;
        char* line = readline("File name: ");
        prefilled_text = "";
        if (line == nullptr || dialog_cancelled) {
            std::free(line);
            return nullptr;
        }
        if (line[0] != '\0')
            return line;
        std::free(line);
    }
}

// The dialog hands back a full path, as the Windows one does: typed, or the
// current folder and typed, in the buffer of the given size. Its length, or
// the size when it does not fit.
std::size_t full_path(const char* typed, char* buffer, std::size_t size)
{
    char here[PATH_MAX] = ".";
    std::size_t here_length = 0;
    if (typed[0] != '/') {
        if (getcwd(here, sizeof here) == nullptr)
            std::strcpy(here, ".");
        here_length = std::strlen(here);
        if (here[here_length - 1] != '/')
            here[here_length++] = '/';
    }
    std::size_t typed_length = std::strlen(typed);
    if (here_length + typed_length >= size)
        return size;
    std::memcpy(buffer, here, here_length);
    std::memcpy(buffer + here_length, typed, typed_length + 1);
    return here_length + typed_length;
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
    // its file name box; the copy is terminated even where the buffer is not.
    static char initial[PATH_MAX];
    std::size_t initial_length =
        strnlen(record->lpstrFile, std::min<std::size_t>(record->nMaxFile, sizeof initial - 1));
    std::memcpy(initial, record->lpstrFile, initial_length);
    initial[initial_length] = '\0';
    char* typed = read_chosen_path(input, output, initial);
    bool chosen = typed != nullptr;
    std::size_t length = chosen ? full_path(typed, record->lpstrFile, record->nMaxFile) : 0;
    std::free(typed);
    bool too_long = chosen && length >= record->nMaxFile;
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
    const char* path = record->lpstrFile;
    std::size_t name_offset = static_cast<std::size_t>(std::strrchr(path, '/') - path) + 1;
    const char* dot = std::strrchr(path + name_offset, '.');
    record->nFileOffset = static_cast<WORD>(name_offset);
    record->nFileExtension =
        static_cast<WORD>(dot != nullptr && dot > path + name_offset ? dot - path + 1 : length);
    if (record->lpstrFileTitle != nullptr && length - name_offset < record->nMaxFileTitle)
        std::memcpy(record->lpstrFileTitle, path + name_offset, length - name_offset + 1);
    return TRUE;
}

DWORD CommDlgExtendedError()
{
    return dialog_error;
}
