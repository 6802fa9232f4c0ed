// The command-line words compared with the Unicode command line they came
// from.
#include "command_line.h"
#include "win32_api.h"

#include <shellapi.h>

#include <cstdlib> // __argc
#include <cwchar>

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

// The words that lost characters: main's pointer and the word's index. Only
// the first words can name files; those after them are not looked at.
struct altered_word {
    const char* pointer;
    int index;
};
altered_word altered_words[64];
int altered_word_count = 0;

// The Unicode words, parsed from the same command line by the same rules as
// main's, so that a word has the same index in both; nullptr when the counts
// differ and the words cannot be paired.
LPWSTR* unicode_words(int argc)
{
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words != nullptr && count != argc) {
        LocalFree(words);
        return nullptr;
    }
    return words;
}

} // namespace

void note_command_line(int argc, char** argv)
{
    LPWSTR* words = unicode_words(argc);
    if (words == nullptr)
        return;
    for (int i = 1; i < argc && altered_word_count < 64; ++i)
        if (!survives_code_page(words[i], static_cast<int>(std::wcslen(words[i]))))
            altered_words[altered_word_count++] = {argv[i], i};
    LocalFree(words);
}

const char* altered_argument(const char* name)
{
    static char shown[4 * longest_word];
    for (int i = 0; i < altered_word_count; ++i) {
        if (altered_words[i].pointer != name)
            continue;
        LPWSTR* words = unicode_words(__argc);
        if (words == nullptr)
            return "?";
        show_lost_characters(words[altered_words[i].index], shown, sizeof shown);
        LocalFree(words);
        return shown;
    }
    return nullptr;
}
