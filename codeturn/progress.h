// The status line of a long conversion, on a terminal.
//
// When standard error is a terminal and a conversion has run for more than a
// second, one line there tells how far it got: the bytes done and, when the
// input's size is known, the share done and the time left, plus the rate. It
// is redrawn a few times a second in place and erased before anything else is
// written, so that the screen ends as it would have without it. Anywhere but a
// terminal nothing is shown and the block loop pays no clock read at all.
#pragma once

#include "win32_api.h"

#include <cstddef>
#include <cstdint>

// Starts counting for a conversion from input to output. The line can show
// only when standard error is a terminal and the output is not a character
// device (the terminal itself, where the converted bytes show).
void progress_start(HANDLE input, HANDLE output);

// The same with decided values: columns is the terminal's width, 0 for no
// line at all; input_size 0 means that the size is not known.
void progress_begin(std::uint64_t input_size, int columns);

// Counts block_bytes more input bytes as converted and redraws the line when
// it is due: one clock read per call while the line may show, none otherwise.
// For any loop that converts blocks of the input.
void progress_update(std::uint32_t block_bytes);

// Erases the line if it shows; the next due update draws it again. Call it
// before any report or message, and at the end of the conversion.
void progress_clear();

// Milliseconds on a clock that never goes back; replaceable for tests.
extern DWORD (*progress_clock)();

// The line's text, at most room characters (room + 1 with the terminator):
// the bytes done; the total and the share done; the rate; the time left.
// The total, share and time left need a total that is not 0 and that done
// has not passed. A part that does not fit is left out with those after it.
// Returns the length.
std::size_t format_progress(char* line, std::size_t room, std::uint64_t done, std::uint64_t total,
                            DWORD elapsed_ms);
