// The words of the command line as the program received them.
#pragma once

#ifdef _WIN32

// On Windows the words reach main converted from Unicode to the process's
// code page, where a character the code page lacks becomes a look-alike or
// '?': "α.out" arrives as "a.out" under code page 1252. note_command_line
// takes main's words once, at start, and compares each with its Unicode
// original. For a word that lost characters so, given as the very pointer
// main received, altered_argument returns the word with '?' for each lost
// character (valid until the next call); nullptr for every other name. With
// UTF-8 as the code page nothing is lost.
void note_command_line(int argc, char** argv);
const char* altered_argument(const char* name);

#else

// A POSIX command line hands over its bytes unchanged.
inline void note_command_line(int, char**) {}
inline const char* altered_argument(const char*)
{
    return nullptr;
}

#endif
