// What the process sets up before anything else runs.
#pragma once

#ifdef _WIN32

// Windows gives a console program its standard handles and no signals.
inline void start_process() {}
inline bool standard_output_was_closed()
{
    return false;
}

#else

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file the run opens takes one of those numbers and receives messages
// meant for a standard stream. Ignores SIGPIPE and SIGXFSZ, so that a pipe
// whose reader has gone and the file size limit make a write fail, to be
// reported like any failed write, instead of ending the process unreported.
void start_process();

// Whether descriptor 1 was closed when the process started: standard output
// is then the null device that start_process put there, which swallows text
// the user asked for.
bool standard_output_was_closed();

#endif
