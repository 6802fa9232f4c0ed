// The POSIX process start: standard descriptors and signals.
#include "process_start.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
bool output_was_closed = false;
}

void start_process()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == 1)
            output_was_closed = true;
        // The lowest free number is this one. Where /dev/null is missing, the
        // root folder holds the number: reads and writes on it simply fail.
        int flags = fd == 0 ? O_RDONLY : O_WRONLY;
        if (open("/dev/null", flags | O_NOCTTY) < 0)
            open("/", O_RDONLY | O_DIRECTORY);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool standard_output_was_closed()
{
    return output_was_closed;
}
