// The names that reach the program: the words of its command line and the
// file dialog's choice, as the program received them.
#pragma once

#include "win32_api.h"

#ifdef _WIN32

// On Windows the words reach main converted from Unicode to the process's
// code page, where a character the code page lacks becomes a look-alike or
// '?': "α.out" arrives as "a.out" under code page 1252, and "Ｅ" as "E". The
// file dialog's choice comes the same way. note_command_line takes main's
// words once, at start, and pairs each with its Unicode original, split by
// the same rules. For a name that lost characters so, given as the very
// pointer main or the dialog handed over, altered_argument returns the name
// with '?' for each lost character (valid until the next call); nullptr for
// every other name. With UTF-8 as the code page nothing is lost.
void note_command_line(int argc, char** argv);
const char* altered_argument(const char* name);

// Whether the name, read as OEM text, is still the name the user gave: a
// command-line word whose OEM reading is another name ("é.txt" reads as
// "Θ.txt" in code page 437) must not be opened by it. True for a name that
// came from elsewhere.
bool oem_reading_is_the_name(const char* name);

// The file dialog, shown with Unicode names and its choice converted to the
// process's code page; fields, buffers and results are those of
// GetOpenFileNameA. A choice whose name the code page lacks is returned as
// received and then known to altered_argument. A choice that does not fit
// the buffer fails with no extended error, as a cancel does.
BOOL show_file_dialog(OPENFILENAMEA* record);

// Made known by show_file_dialog: the name it returned and the Unicode one
// chosen, both valid until the next dialog.
void note_chosen_name(const char* name, const wchar_t* wide);

#else

// A POSIX command line hands over its bytes unchanged.
inline void note_command_line(int, char**) {}
inline const char* altered_argument(const char*)
{
    return nullptr;
}
inline bool oem_reading_is_the_name(const char*)
{
    return true;
}
inline BOOL show_file_dialog(OPENFILENAMEA* record)
{
    return GetOpenFileNameA(record);
}

#endif
