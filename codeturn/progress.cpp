// The status line of a long conversion, on a terminal.
//
// The line is drawn where the cursor stands and the cursor is taken back to
// its start with backspaces, never with a carriage return: the type message
// may stand on the same row (it ends with no line break), and must stay.
// Erasing writes blanks over the line and goes back again.
//
// A signal that ends or stops the process erases the line first (the
// platform writes the eraser kept here); after a stop the line is drawn
// again at the next update. When the window changes its size, the width is
// read again, and the line keeps to the new one.
#include "progress.h"

#include "console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Waits this long before the first line, then redraws at this interval.
constexpr DWORD first_draw_ms = 1000;
constexpr DWORD redraw_ms = 250;

// The row may hold the type message ("input type is EBCDIC") before the line,
// and the last column is left free so that the terminal never wraps.
constexpr int columns_before_line = 21;
constexpr std::size_t smallest_room = 12;
constexpr std::size_t largest_room = 100;

bool counting = false; // progress_begin saw a terminal
std::size_t shown = 0; // columns the line covers now, 0 when erased
std::size_t room = 0;  // columns the line may take; under smallest_room, none
char eraser[2 * largest_room];
std::uint64_t total_bytes = 0;
std::uint64_t done_bytes = 0;
DWORD start_ms = 0;
DWORD next_draw_ms = 0;

DWORD tick_count()
{
    return GetTickCount();
}

// "999 B", "1.5 KiB", "274.0 MiB": below 1000 in the largest unit that fits.
void format_size(char* text, std::size_t size, double bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1000) {
        std::snprintf(text, size, "%.0f B", bytes);
        return;
    }
    std::size_t unit = 0;
    bytes /= 1024;
    while (bytes >= 1000 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024;
        ++unit;
    }
    std::snprintf(text, size, "%.1f %s", bytes, units[unit]);
}

// Appends part to line when all of it fits in room; false when it does not.
bool append_part(char* line, std::size_t& length, std::size_t room_left, const char* part)
{
    std::size_t part_length = std::strlen(part);
    if (length + part_length > room_left)
        return false;
    std::copy_n(part, part_length + 1, line + length);
    length += part_length;
    return true;
}

// One write: the new line, blanks over what is left of the old one, and the
// cursor back to where the line begins.
void draw(const char* line, std::size_t length)
{
    char sequence[3 * largest_room];
    std::size_t covered = std::max(length, shown);
    std::size_t n = 0;
    for (std::size_t i = 0; i < covered; ++i)
        sequence[n++] = i < length ? line[i] : ' ';
    for (std::size_t i = 0; i < covered; ++i)
        sequence[n++] = '\b';
    // A signal comes before the draw or after it, never in its middle.
    hold_status_line_signals();
    std::fwrite(sequence, 1, n, stderr);
    std::fflush(stderr);
    shown = length;
    std::fill_n(eraser, length, ' ');
    std::fill_n(eraser + length, length, '\b');
    release_status_line_signals(eraser, 2 * length);
}

// The room on a terminal of this width: the type message before the line,
// and the last column free, so that the terminal never wraps.
std::size_t room_for(int columns)
{
    int usable = columns - 1 - columns_before_line;
    return usable > 0 ? std::min(static_cast<std::size_t>(usable), largest_room) : 0;
}

// The window changed its size. On a narrower one the line's end may be cut
// off, or the line wrapped: what remains in the row is covered, within the
// new width, and the line is shown no longer when it has no room.
void take_new_width()
{
    room = room_for(stderr_terminal_columns());
    shown = std::min(shown, room);
    if (room < smallest_room && shown > 0)
        draw("", 0);
}

void draw_now(DWORD now)
{
    if (room < smallest_room)
        return;
    // The type message stands before the line when both share the
    // terminal: on the row, not in standard output's buffer, so that the
    // line starts where its room is counted from.
    std::fflush(stdout);
    char line[largest_room + 1];
    std::size_t length = format_progress(line, room, done_bytes, total_bytes, now - start_ms);
    draw(line, length);
}

} // namespace

DWORD (*progress_clock)() = tick_count;

std::size_t format_progress(char* line, std::size_t room_left, std::uint64_t done,
                            std::uint64_t total, DWORD elapsed_ms)
{
    char part[64], size[24], other[24];
    std::size_t length = 0;
    line[0] = '\0';
    format_size(size, sizeof size, static_cast<double>(done));
    std::snprintf(part, sizeof part, "  %s", size);
    if (!append_part(line, length, room_left, part))
        return length;
    // A file that grew while it was read has no share to show.
    bool known = total != 0 && done <= total;
    if (known) {
        format_size(size, sizeof size, static_cast<double>(total));
        std::snprintf(
            part, sizeof part, " of %s (%d%%)", size,
            static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total)));
        if (!append_part(line, length, room_left, part))
            return length;
    }
    if (elapsed_ms == 0 || done == 0)
        return length;
    double rate = static_cast<double>(done) * 1000 / elapsed_ms;
    format_size(size, sizeof size, rate);
    std::snprintf(part, sizeof part, ", %s/s", size);
    if (!append_part(line, length, room_left, part) || !known)
        return length;
    auto left = static_cast<unsigned long long>(static_cast<double>(total - done) / rate + 0.5);
    if (left >= 3600)
        std::snprintf(other, sizeof other, "%llu:%02llu:%02llu", left / 3600, left / 60 % 60,
                      left % 60);
    else
        std::snprintf(other, sizeof other, "%llu:%02llu", left / 60, left % 60);
    std::snprintf(part, sizeof part, ", %s left", other);
    append_part(line, length, room_left, part);
    return length;
}

void progress_start(HANDLE input, HANDLE output)
{
    std::uint64_t size = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(input) == FILE_TYPE_DISK && GetFileInformationByHandle(input, &info))
        size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    int columns = GetFileType(output) == FILE_TYPE_CHAR ? 0 : stderr_terminal_columns();
    progress_begin(size, columns);
}

void progress_begin(std::uint64_t input_size, int columns)
{
    room = room_for(columns);
    counting = room >= smallest_room;
    if (counting)
        watch_status_line_signals();
    shown = 0;
    total_bytes = input_size;
    done_bytes = 0;
    start_ms = counting ? progress_clock() : 0;
    next_draw_ms = first_draw_ms;
}

void progress_update(std::uint32_t block_bytes)
{
    if (!counting)
        return;
    done_bytes += block_bytes;
    DWORD now = progress_clock();
    if (int news = take_status_line_news(); news != 0) {
        // Erased before the stop: drawn again at once. The window may
        // have changed while the process was stopped.
        if ((news & status_line_continued) != 0 && shown > 0) {
            shown = 0;
            next_draw_ms = now - start_ms;
        }
        take_new_width();
    }
    // Differences of the clock, so that its wrap (every 49 days) is harmless.
    if (now - start_ms < next_draw_ms)
        return;
    draw_now(now);
    next_draw_ms = now - start_ms + redraw_ms;
}

void progress_clear()
{
    if (shown == 0)
        return;
    draw("", 0);
}
