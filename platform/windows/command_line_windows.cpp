// The names that reach the program, compared with the Unicode text they came
// from: the command-line words and the file dialog's choice.
#include "command_line.h"
#include "win32_api.h"

#include <cstdlib> // __argc, __argv
#include <cstring>
#include <cwchar>

extern "C" {
// msvcrt's own splitting of the Unicode command line: the same rules, in the
// same C runtime, as the words main receives (CommandLineToArgvW splits
// "a""b" and "E"" x" otherwise).
struct msvcrt_startup_info {
    int new_mode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand_wildcards,
                   msvcrt_startup_info* startup_info);
extern int _dowildcard;
}

namespace {

// The longest path Windows knows, in UTF-16 units, and room for it in any
// code page.
constexpr int longest_word = 32768;
char narrow[4 * longest_word];
wchar_t back[longest_word];

// Whether count UTF-16 units convert to the process's code page and back
// unchanged.
bool survives_code_page(const wchar_t* text, int count)
{
    if (count == 0)
        return true;
    int narrow_length =
        WideCharToMultiByte(CP_ACP, 0, text, count, narrow, sizeof narrow, nullptr, nullptr);
    int back_length = narrow_length == 0 ? 0
                                         : MultiByteToWideChar(CP_ACP, 0, narrow, narrow_length,
                                                               back, longest_word);
    return back_length == count && std::wmemcmp(back, text, count) == 0;
}

// The word with '?' for each character that does not survive on its own.
void show_lost_characters(const wchar_t* word, char* shown, std::size_t size)
{
    std::size_t length = 0;
    for (const wchar_t* c = word; *c != L'\0' && length + 8 < size;) {
        int units = IS_HIGH_SURROGATE(*c) && IS_LOW_SURROGATE(c[1]) ? 2 : 1;
        int bytes = survives_code_page(c, units)
                        ? WideCharToMultiByte(CP_ACP, 0, c, units, shown + length,
                                              static_cast<int>(size - length - 1), nullptr, nullptr)
                        : 0;
        if (bytes == 0)
            shown[length++] = '?';
        length += bytes;
        c += units;
    }
    shown[length] = '\0';
}

// The narrow words main received, and their Unicode originals split by the
// same rules (nullptr when even those gave another count: a character that
// became a quote or a blank changed the words themselves).
int narrow_word_count = 0;
char** narrow_words = nullptr;
wchar_t** wide_words = nullptr;

// The dialog's last choice, as the program received it and as it was chosen;
// altered when the first lost characters on the way.
const char* chosen_pointer = nullptr;
const wchar_t* chosen_wide = nullptr;

// The Unicode original of a name the program received, or nullptr when it
// came from elsewhere; unpaired is set for a command-line word without one.
const wchar_t* wide_original(const char* name, bool& unpaired)
{
    unpaired = false;
    if (name == nullptr)
        return nullptr;
    if (name == chosen_pointer)
        return chosen_wide;
    for (int i = 1; i < narrow_word_count; ++i)
        if (narrow_words[i] == name) {
            unpaired = wide_words == nullptr;
            return unpaired ? nullptr : wide_words[i];
        }
    return nullptr;
}

bool survives_whole(const wchar_t* word)
{
    return survives_code_page(word, static_cast<int>(std::wcslen(word)));
}

char shown_word[4 * longest_word];

} // namespace

void note_command_line(int argc, char** argv)
{
    // Words made by a caller, not the C runtime's from this process's
    // command line (main receives a copy of those), have no Unicode
    // originals to be compared with.
    if (argc != __argc)
        return;
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], __argv[i]) != 0)
            return;
    narrow_word_count = argc;
    narrow_words = argv;
    int count = 0;
    wchar_t** words = nullptr;
    wchar_t** environment = nullptr;
    msvcrt_startup_info startup{0};
    if (__wgetmainargs(&count, &words, &environment, _dowildcard, &startup) == 0 && count == argc)
        wide_words = words;
}

const char* altered_argument(const char* name)
{
    bool unpaired = false;
    const wchar_t* original = wide_original(name, unpaired);
    if (unpaired) {
        // No original to show it by: every character outside ASCII is in
        // doubt.
        std::size_t length = 0;
        for (; name[length] != '\0' && length + 1 < sizeof shown_word; ++length)
            shown_word[length] =
                static_cast<unsigned char>(name[length]) < 0x80 && name[length] != '"'
                    ? name[length]
                    : '?';
        shown_word[length] = '\0';
        return shown_word;
    }
    if (original == nullptr || survives_whole(original))
        return nullptr;
    show_lost_characters(original, shown_word, sizeof shown_word);
    return shown_word;
}

bool oem_reading_is_the_name(const char* name)
{
    bool unpaired = false;
    const wchar_t* original = wide_original(name, unpaired);
    if (unpaired)
        return false;
    if (original == nullptr)
        return true;
    int length = MultiByteToWideChar(CP_OEMCP, 0, name, -1, back, longest_word);
    return length > 0 && std::wcscmp(back, original) == 0;
}

void note_chosen_name(const char* name, const wchar_t* wide)
{
    chosen_pointer = name;
    chosen_wide = wide;
}
