// Console services on POSIX: the keyboard is the controlling terminal.
#include "console.h"
#include "file_identity.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

int raw_terminal = -1;
struct termios saved_settings;

// Puts the terminal back before a signal ends the process.
void restore_and_reraise(int signal_number)
{
    if (raw_terminal >= 0)
        tcsetattr(raw_terminal, TCSAFLUSH, &saved_settings);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

const int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};

int read_byte(int fd)
{
    unsigned char byte;
    for (;;) {
        ssize_t got = read(fd, &byte, 1);
        if (got == 1)
            return byte;
        if (got < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// The rest of an escape sequence arrives at once; a lone Escape has nothing
// behind it.
void discard_rest_of_sequence(int fd)
{
    pollfd waiting{fd, POLLIN, 0};
    while (poll(&waiting, 1, 30) > 0 && (waiting.revents & POLLIN))
        if (read_byte(fd) < 0)
            break;
}

} // namespace

int read_console_key()
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (tcgetattr(fd, &saved_settings) < 0) {
        close(fd);
        return -1;
    }
    struct sigaction previous[sizeof ending_signals / sizeof ending_signals[0]];
    struct sigaction restoring {};
    restoring.sa_handler = restore_and_reraise;
    sigemptyset(&restoring.sa_mask);
    for (std::size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i)
        sigaction(ending_signals[i], &restoring, &previous[i]);

    struct termios raw = saved_settings;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_terminal = fd;
    tcsetattr(fd, TCSAFLUSH, &raw);

    int key = read_byte(fd);
    if (key == 0x1B)
        discard_rest_of_sequence(fd);

    tcsetattr(fd, TCSAFLUSH, &saved_settings);
    raw_terminal = -1;
    for (std::size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i)
        sigaction(ending_signals[i], &previous[i], nullptr);
    close(fd);
    return key;
}

int read_input_char()
{
    return std::getchar();
}

bool path_exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool desktop_available()
{
    // The chooser here is the terminal, and it reports its own absence.
    return true;
}

bool stream_is_file(std::FILE* stream, HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info, stream_info{};
    struct stat st {};
    if (!GetFileInformationByHandle(file, &info) || fstat(fileno(stream), &st) < 0)
        return false;
    set_file_identity(st, stream_info);
    return info.dwVolumeSerialNumber == stream_info.dwVolumeSerialNumber &&
           info.nFileIndexHigh == stream_info.nFileIndexHigh &&
           info.nFileIndexLow == stream_info.nFileIndexLow;
}

int stderr_terminal_columns()
{
    if (!isatty(STDERR_FILENO))
        return 0;
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) < 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}
