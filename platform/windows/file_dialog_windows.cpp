// The file dialog with Unicode names: GetOpenFileNameA would hand over a name
// the code page lacks as a look-alike ("aΩμ.out" as "aOµ.out" under code
// page 1252) with nothing to tell it apart from a name typed so.
#include "command_line.h"
#include "win32_api.h"

#include <cstring>

namespace {

constexpr int longest_text = 32768;

// The Unicode texts of one dialog, kept as long as its record.
wchar_t wide_filter[1024];
wchar_t wide_folder[longest_text];
wchar_t wide_title[256];
wchar_t wide_extension[64];
wchar_t wide_file[longest_text];
wchar_t wide_file_title[longest_text];

// The last choice, as returned and as chosen: a dialog shown again with that
// name shows what was chosen, not its look-alike.
char returned_name[longest_text];
wchar_t chosen_name[longest_text];

const wchar_t* widened(const char* text, wchar_t* buffer, int size)
{
    if (text == nullptr)
        return nullptr;
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, buffer, size) == 0)
        buffer[0] = L'\0';
    return buffer;
}

// The filter list: pairs of texts, each ending with a zero, and one more zero.
const wchar_t* widened_list(const char* list)
{
    if (list == nullptr)
        return nullptr;
    const char* end = list;
    while (*end != '\0')
        end += std::strlen(end) + 1;
    int count = static_cast<int>(end - list) + 1;
    if (MultiByteToWideChar(CP_ACP, 0, list, count, wide_filter, 1024) == 0) {
        wide_filter[0] = L'\0';
        wide_filter[1] = L'\0';
    }
    return wide_filter;
}

// Converts a whole text, terminator included, into size bytes; false when it
// does not fit.
bool narrowed(const wchar_t* text, char* buffer, DWORD size)
{
    return WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, static_cast<int>(size), nullptr,
                               nullptr) != 0;
}

} // namespace

BOOL show_file_dialog(OPENFILENAMEA* record)
{
    note_chosen_name(nullptr, nullptr);
    DWORD file_size = record->nMaxFile < longest_text ? record->nMaxFile : longest_text;
    DWORD title_size = record->nMaxFileTitle < longest_text ? record->nMaxFileTitle : longest_text;
    if (std::strcmp(record->lpstrFile, returned_name) == 0 && returned_name[0] != '\0')
        std::memcpy(wide_file, chosen_name, sizeof wide_file);
    else
        widened(record->lpstrFile, wide_file, static_cast<int>(file_size));
    if (title_size > 0)
        wide_file_title[0] = L'\0';

    OPENFILENAMEW dialog{};
    dialog.lStructSize = OPENFILENAME_SIZE_VERSION_400W;
    dialog.hwndOwner = record->hwndOwner;
    dialog.hInstance = record->hInstance;
    dialog.lpstrFilter = widened_list(record->lpstrFilter);
    dialog.nFilterIndex = record->nFilterIndex;
    dialog.lpstrFile = wide_file;
    dialog.nMaxFile = file_size;
    dialog.lpstrFileTitle = record->lpstrFileTitle != nullptr ? wide_file_title : nullptr;
    dialog.nMaxFileTitle = title_size;
    dialog.lpstrInitialDir = widened(record->lpstrInitialDir, wide_folder, longest_text);
    dialog.lpstrTitle = widened(record->lpstrTitle, wide_title, 256);
    dialog.Flags = record->Flags;
    dialog.lpstrDefExt = widened(record->lpstrDefExt, wide_extension, 64);
    if (!GetOpenFileNameW(&dialog))
        return FALSE;
    record->nFilterIndex = dialog.nFilterIndex;
    record->nFileOffset = dialog.nFileOffset;
    record->nFileExtension = dialog.nFileExtension;
    // A path whose bytes in the code page overflow the buffer is asked for
    // again, as one that overflows the dialog's own buffer is.
    if (!narrowed(wide_file, record->lpstrFile, record->nMaxFile) ||
        (record->lpstrFileTitle != nullptr &&
         !narrowed(wide_file_title, record->lpstrFileTitle, record->nMaxFileTitle)))
        return FALSE;
    std::memcpy(chosen_name, wide_file, sizeof chosen_name);
    std::strncpy(returned_name, record->lpstrFile, sizeof returned_name - 1);
    note_chosen_name(record->lpstrFile, chosen_name);
    return TRUE;
}
