// The output file chooser: the dialog record and its buffers, and the choice
// of a name through it.
#include "Generic7.h"
#include "output_choice.h"

#include "console.h"

#include <cstdio>
#include <cstring>

namespace {

const char no_chooser_message[] =
    "\nno output file selection available: name the output file on the command line\n";

// The chooser keeps its record and buffers for the whole process, so each
// dialog opens with the path chosen last.
OPENFILENAMEA output_dialog_record;
char output_name_buffer[260];
char output_title_buffer[260];

// Pairs of description and pattern, each ending with a zero; the literal's own
// terminator is the extra zero that ends the list.
const char output_filter_list[] = "All Files (*.*)\0*.*\0Data Files (*.OUT)\0*.OUT\0";

// The chooser could not be shown at all, as opposed to a cancel or a choice
// the dialog itself refused (its FNERR_ codes, such as a path too long for
// the buffer), after which it is simply shown again.
bool chooser_unavailable()
{
    DWORD error = CommDlgExtendedError();
    return error != 0 && (error & 0xF000) != 0x3000;
}

// Whether the dialog's path is whole: both buffers terminated, and the path
// ends with the file's name. Wine, with UTF-8 as the code page, returns a
// path that takes more bytes than the buffer holds as a success, cut to the
// buffer, with or without a terminator: a path too long all the same.
bool chosen_path_is_whole()
{
    if (std::memchr(output_name_buffer, '\0', sizeof output_name_buffer) == nullptr ||
        std::memchr(output_title_buffer, '\0', sizeof output_title_buffer) == nullptr)
        return false;
    std::size_t path_length = std::strlen(output_name_buffer);
    std::size_t title_length = std::strlen(output_title_buffer);
    return title_length <= path_length &&
           std::strcmp(output_name_buffer + path_length - title_length, output_title_buffer) == 0;
}

} // namespace

const char* select_output_name(bool& append_mode)
{
    for (;;) {
        const char* name = choose_output_file();
        if (name == nullptr) {
            if (chooser_unavailable() || !desktop_available()) {
                std::fputs(no_chooser_message, stderr);
                terminate_run(1);
            }
            continue;
        }
        if (!append_mode && path_exists(name))
            ask_about_existing_file(name, append_mode);
        return name;
    }
}

bool asks_for_chooser(const char* path)
{
#ifdef _WIN32
    return path[0] == '-' || path[0] == '/';
#else
    // "/" begins every absolute path here, so only "-" asks.
    return path[0] == '-';
#endif
}

const char* choose_output_file()
{
    // With no path in the name box, the dialog opens in the current folder;
    // left to itself it would open in the folder an earlier run chose last,
    // and a plain name typed there would land in that folder. With a path,
    // as after a failed attempt, it opens where that path is.
    const char* initial_folder = nullptr;
#ifdef _WIN32
    char current_folder[MAX_PATH];
    DWORD folder_length = GetCurrentDirectoryA(sizeof current_folder, current_folder);
    if (output_name_buffer[0] == '\0' && folder_length > 0 && folder_length < sizeof current_folder)
        initial_folder = current_folder;
#endif
    output_dialog_record.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    output_dialog_record.hwndOwner = nullptr;
    output_dialog_record.lpstrFilter = output_filter_list;
    output_dialog_record.lpstrCustomFilter = nullptr;
    output_dialog_record.nMaxCustFilter = 0;
    output_dialog_record.nFilterIndex = 1;
    output_dialog_record.lpstrFile = output_name_buffer;
    output_dialog_record.nMaxFile = sizeof output_name_buffer;
    output_dialog_record.lpstrFileTitle = output_title_buffer;
    output_dialog_record.nMaxFileTitle = sizeof output_title_buffer;
    output_dialog_record.lpstrInitialDir = initial_folder;
    output_dialog_record.lpstrTitle = "Output File Selection";
    output_dialog_record.Flags = 0;
    output_dialog_record.lpstrDefExt = nullptr;
    // A dialog that fails may leave other text in the name box than it
    // showed: a path too long for the buffer leaves the size it needed in
    // the first bytes. The next dialog shows what this one did.
    char shown_name[sizeof output_name_buffer];
    std::memcpy(shown_name, output_name_buffer, sizeof shown_name);
    flush_messages();
    if (GetOpenFileNameA(&output_dialog_record) && chosen_path_is_whole())
        return output_name_buffer;
    std::memcpy(output_name_buffer, shown_name, sizeof shown_name);
    return nullptr;
}
