// Terminal modes that a prompt holds while it waits for the user.
//
// A prompt that sets the terminal to a mode of its own (one raw keystroke,
// line editing) holds it here. When the process is stopped (Ctrl+Z, a stop
// signal) the shell puts its own modes back, and `fg` continues the process
// on a terminal in the shell's modes; the held modes are then set again.
#pragma once

#include <termios.h>

// Holds these modes for the terminal until release_terminal_modes. Hold them
// before setting them: a stop in between must not leave the shell's modes.
void hold_terminal_modes(int terminal, const struct termios& modes);
void release_terminal_modes();
