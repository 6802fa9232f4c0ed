// Console services on POSIX: the keyboard is the controlling terminal.
#include "console.h"
#include "file_identity.h"
#include "terminal_modes.h"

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

// The key prompt's terminal while it is raw, and the modes it found there.
int raw_terminal = -1;
struct termios saved_settings;

// The modes a prompt holds, and what SIGCONT did before they were held.
int held_terminal = -1;
struct termios held_modes;
struct sigaction continue_action_before;

void set_held_modes_again(int)
{
    int saved_errno = errno;
    if (held_terminal >= 0)
        tcsetattr(held_terminal, TCSADRAIN, &held_modes);
    errno = saved_errno;
}

// The held modes change only while SIGCONT, which reads them, is blocked.
sigset_t block_signal(int signal_number)
{
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}

// Puts the terminal back before a signal ends the process.
void restore_and_reraise(int signal_number)
{
    if (raw_terminal >= 0)
        tcsetattr(raw_terminal, TCSAFLUSH, &saved_settings);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Ctrl+Z or a stop signal at the key prompt: the terminal is the shell's
// while the process is stopped, and raw again when it continues (or at once,
// when the stop is discarded because no shell waits for this process).
void stop_with_terminal_restored(int signal_number)
{
    int saved_errno = errno;
    tcsetattr(raw_terminal, TCSAFLUSH, &saved_settings);
    struct sigaction stop {};
    struct sigaction own;
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(signal_number, &stop, &own);
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, signal_number);
    sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
    std::raise(signal_number);
    sigprocmask(SIG_BLOCK, &stopping, nullptr);
    sigaction(signal_number, &own, nullptr);
    set_held_modes_again(SIGCONT);
    errno = saved_errno;
}

// The signals that take the terminal away from the key prompt.
const int prompt_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};
constexpr std::size_t prompt_signal_count = sizeof prompt_signals / sizeof prompt_signals[0];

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
    struct sigaction previous[prompt_signal_count];
    struct sigaction restoring {};
    sigemptyset(&restoring.sa_mask);
    for (std::size_t i = 0; i < prompt_signal_count; ++i) {
        restoring.sa_handler =
            prompt_signals[i] == SIGTSTP ? stop_with_terminal_restored : restore_and_reraise;
        sigaction(prompt_signals[i], &restoring, &previous[i]);
    }

    struct termios raw = saved_settings;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_terminal = fd;
    hold_terminal_modes(fd, raw);
    tcsetattr(fd, TCSAFLUSH, &raw);

    int key = read_byte(fd);
    if (key == 0x1B)
        discard_rest_of_sequence(fd);

    release_terminal_modes();
    tcsetattr(fd, TCSAFLUSH, &saved_settings);
    raw_terminal = -1;
    for (std::size_t i = 0; i < prompt_signal_count; ++i)
        sigaction(prompt_signals[i], &previous[i], nullptr);
    close(fd);
    return key;
}

void hold_terminal_modes(int terminal, const struct termios& modes)
{
    sigset_t previous = block_signal(SIGCONT);
    held_modes = modes;
    if (held_terminal < 0) {
        struct sigaction setting_again {};
        setting_again.sa_handler = set_held_modes_again;
        sigemptyset(&setting_again.sa_mask);
        sigaction(SIGCONT, &setting_again, &continue_action_before);
        held_terminal = terminal;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void release_terminal_modes()
{
    sigset_t previous = block_signal(SIGCONT);
    if (held_terminal >= 0) {
        held_terminal = -1;
        sigaction(SIGCONT, &continue_action_before, nullptr);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

int read_input_char(bool standard_input_is_input)
{
    if (!standard_input_is_input)
        return std::getchar();
    // Opened once, so that characters typed beyond the first at one pause
    // wait in its buffer for the next, as they would on standard input.
    static std::FILE* terminal = std::fopen("/dev/tty", "r");
    return terminal != nullptr ? std::getc(terminal) : EOF;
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
    // The same test as the one that keeps the input from being opened as the
    // output, so that it holds through another mount of the file too.
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && !S_ISCHR(st.st_mode) && handle_is_file(file, st);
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
