// The output file chooser: the dialog record and its buffers, and the choice
// of a name through it.
#include "Generic7.h"
#include "output_choice.h"

#include "command_line.h"
#include "console.h"

#include <cstdio>
#include <cstring>
#include <vector>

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
                if (std::FILE* stream = message_stream(nullptr))
                    std::fputs(no_chooser_message, stream);
                terminate_run(1);
            }
            continue;
        }
        // A name that lost characters names no file the user chose: its
        // attempt is refused, with no prompt about a look-alike first.
        if (!append_mode && altered_argument(name) == nullptr && path_exists(name))
            ask_about_existing_file(name, append_mode);
        return name;
    }
}

bool asks_for_chooser(const char* path)
{
#ifdef _WIN32
    // A word that begins with a look-alike ("\u2010" as "-", "\uff0f" as
    // "/") asks for nothing: it is a name, refused when opened.
    return (path[0] == '-' || path[0] == '/') && altered_argument(path) == nullptr;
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
    // A folder may take more bytes than MAX_PATH (a long path, or characters
    // of several bytes each in UTF-8): the call says how many it needs.
    std::vector<char> current_folder(GetCurrentDirectoryA(0, nullptr) + 1);
    DWORD folder_length =
        GetCurrentDirectoryA(static_cast<DWORD>(current_folder.size()), current_folder.data());
    if (output_name_buffer[0] == '\0' && folder_length > 0 && folder_length < current_folder.size())
        initial_folder = current_folder.data();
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
    if (show_file_dialog(&output_dialog_record) && chosen_path_is_whole())
        return output_name_buffer;
    std::memcpy(output_name_buffer, shown_name, sizeof shown_name);
    return nullptr;
}
