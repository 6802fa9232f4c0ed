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

// In a handler: the signal's default action, ending the process once the
// handler returns.
void end_as_by_default(int signal_number)
{
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// In a handler of a stop signal: stops the process as the default action
// does, and returns once it continues (at once, when the stop is discarded
// because no shell waits for this process), the handler in place again.
void stop_as_by_default(int signal_number)
{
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
}

// Puts the terminal back before a signal ends the process.
void restore_and_reraise(int signal_number)
{
    if (raw_terminal >= 0)
        tcsetattr(raw_terminal, TCSAFLUSH, &saved_settings);
    end_as_by_default(signal_number);
}

// Ctrl+Z or a stop signal at the key prompt: the terminal is the shell's
// while the process is stopped, and raw again when it continues.
void stop_with_terminal_restored(int signal_number)
{
    int saved_errno = errno;
    tcsetattr(raw_terminal, TCSAFLUSH, &saved_settings);
    stop_as_by_default(signal_number);
    set_held_modes_again(SIGCONT);
    errno = saved_errno;
}

// The status line's eraser and the news for it, shared with the handlers:
// the eraser changes only while their signals are blocked.
const char* volatile status_eraser = nullptr;
volatile std::size_t status_eraser_length = 0;
volatile sig_atomic_t status_continued = 0;
volatile sig_atomic_t status_resized = 0;
sigset_t signals_before_hold;

const int status_ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t status_line_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : status_ending_signals)
        sigaddset(&signals, signal_number);
    sigaddset(&signals, SIGTSTP);
    sigaddset(&signals, SIGCONT);
    sigaddset(&signals, SIGWINCH);
    return signals;
}

void write_status_eraser()
{
    const char* bytes = status_eraser;
    std::size_t left = status_eraser_length;
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, bytes, left);
        if (written > 0) {
            bytes += written;
            left -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno != EINTR) {
            break;
        }
    }
    status_eraser_length = 0;
}

void end_with_status_line_erased(int signal_number)
{
    write_status_eraser();
    end_as_by_default(signal_number);
}

void stop_with_status_line_erased(int signal_number)
{
    int saved_errno = errno;
    write_status_eraser();
    stop_as_by_default(signal_number);
    status_continued = 1;
    errno = saved_errno;
}

void note_continued(int)
{
    status_continued = 1;
}

void note_resized(int)
{
    status_resized = 1;
}

// Installs the handler for the signal, unless the signal is ignored: a run
// started with SIGINT ignored (in the background of a script) keeps it so.
void handle_unless_ignored(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
        return;
    action = {};
    action.sa_handler = handler;
    // One handler at a time; reads and writes go on after one.
    action.sa_mask = status_line_signals();
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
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

bool stream_is_named_file(std::FILE* stream, const char* name)
{
    struct stat stream_st {};
    struct stat name_st {};
    return name != nullptr && fstat(fileno(stream), &stream_st) == 0 &&
           !S_ISCHR(stream_st.st_mode) && stat(name, &name_st) == 0 &&
           same_file(stream_st, name_st);
}

void write_text(std::FILE* stream, const char* text)
{
    std::fputs(text, stream);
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

void watch_status_line_signals()
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    for (int signal_number : status_ending_signals)
        handle_unless_ignored(signal_number, end_with_status_line_erased);
    handle_unless_ignored(SIGTSTP, stop_with_status_line_erased);
    handle_unless_ignored(SIGCONT, note_continued);
    handle_unless_ignored(SIGWINCH, note_resized);
}

void hold_status_line_signals()
{
    sigset_t signals = status_line_signals();
    sigprocmask(SIG_BLOCK, &signals, &signals_before_hold);
}

void release_status_line_signals(const char* eraser, std::size_t length)
{
    status_eraser = eraser;
    status_eraser_length = length;
    sigprocmask(SIG_SETMASK, &signals_before_hold, nullptr);
}

int take_status_line_news()
{
    int news = 0;
    if (status_continued != 0) {
        status_continued = 0;
        news |= status_line_continued;
    }
    if (status_resized != 0) {
        status_resized = 0;
        news |= status_line_resized;
    }
    return news;
}
