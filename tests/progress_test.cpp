// The status line: its text, when it is drawn, and that it leaves no trace.
#include "progress.h"
#include "run.h"
#ifndef _WIN32
#include "console.h"
#include "fake_console.h"
#endif
#include "test_files.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A clock that the test moves, counting how often it is read.
DWORD fake_now = 0;
int clock_reads = 0;
DWORD fake_clock()
{
    ++clock_reads;
    return fake_now;
}

// What a terminal shows after the bytes: rows of text, with backspace moving
// the cursor left and the characters written over what stood there.
std::vector<std::string> screen(const std::string& bytes)
{
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    for (char c : bytes) {
        if (c == '\n') {
            rows.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\b') {
            column -= column > 0 ? 1 : 0;
        } else {
            std::string& row = rows.back();
            if (row.size() <= column)
                row.resize(column + 1, ' ');
            row[column++] = c;
        }
    }
    // Trailing blanks are no trace.
    for (std::string& row : rows)
        row.erase(row.find_last_not_of(' ') + 1);
    return rows;
}

class Progress : public ::testing::Test {
  protected:
    void SetUp() override
    {
        progress_clock = fake_clock;
        fake_now = start;
        clock_reads = 0;
    }
    void TearDown() override
    {
        progress_clear();
        progress_begin(0, 0);
        progress_clock = saved_clock;
    }

    void begin(std::uint64_t input_size, int columns)
    {
        fake_now = start;
        progress_begin(input_size, columns);
    }

    // Updates with one block at each of the times, in milliseconds from
    // the start; what standard error received.
    std::string run_blocks(const std::vector<DWORD>& times, std::uint32_t block = 61440)
    {
        ::testing::internal::CaptureStderr();
        for (DWORD at : times) {
            fake_now = start + at;
            progress_update(block);
        }
        return ::testing::internal::GetCapturedStderr();
    }

    // Near the wrap of the 32-bit clock, which the line must not notice.
    const DWORD start = 4294966000u;
    DWORD (*saved_clock)() = progress_clock;
};

TEST(FormatProgress, PartsInOrderAsFarAsTheyFit)
{
    struct format_case {
        std::uint64_t done, total;
        DWORD elapsed_ms;
        std::size_t room;
        const char* expected;
    };
    const std::uint64_t mib = 1 << 20;
    const format_case cases[] = {
        {3 * mib, 12 * mib, 1500, 80, "  3.0 MiB of 12.0 MiB (25%), 2.0 MiB/s, 0:05 left"},
        {999, 0, 1000, 80, "  999 B, 999 B/s"},
        {1000, 0, 2000, 80, "  1.0 KiB, 500 B/s"},
        {5 * mib + mib / 2, 0, 1000, 80, "  5.5 MiB, 5.5 MiB/s"},
        // A file that grew while it was read: no share, no time left.
        {13 * mib, 12 * mib, 1000, 80, "  13.0 MiB, 13.0 MiB/s"},
        {1, 3 << 20, 1000, 80, "  1 B of 3.0 MiB (0%), 1 B/s, 873:48:47 left"},
        {999ull * mib * 1024, 2000ull * mib * 1024, 10000, 80,
         "  999.0 GiB of 2.0 TiB (49%), 99.9 GiB/s, 0:10 left"},
        {60 * mib, 61 * mib, 60000, 80, "  60.0 MiB of 61.0 MiB (98%), 1.0 MiB/s, 0:01 left"},
        // Parts that do not fit are left out, from the end.
        {3 * mib, 12 * mib, 1500, 40, "  3.0 MiB of 12.0 MiB (25%), 2.0 MiB/s"},
        {3 * mib, 12 * mib, 1500, 30, "  3.0 MiB of 12.0 MiB (25%)"},
        {3 * mib, 12 * mib, 1500, 12, "  3.0 MiB"},
        {3 * mib, 12 * mib, 1500, 5, ""},
        {0, 12 * mib, 1500, 80, "  0 B of 12.0 MiB (0%)"},
        {12 * mib, 12 * mib, 1500, 80, "  12.0 MiB of 12.0 MiB (100%), 8.0 MiB/s, 0:00 left"},
    };
    for (const format_case& c : cases) {
        char line[101];
        std::size_t length = format_progress(line, c.room, c.done, c.total, c.elapsed_ms);
        EXPECT_EQ(std::string(line), c.expected);
        EXPECT_EQ(length, std::string(c.expected).size());
        EXPECT_LE(length, c.room);
    }
}

TEST_F(Progress, FirstLineAfterOneSecondThenAFewTimesASecond)
{
    begin(100 * 61440, 80);
    EXPECT_EQ(run_blocks({100, 500, 999}), "");
    std::string first = run_blocks({1000});
    EXPECT_EQ(screen(first)[0], "  240.0 KiB of 5.9 MiB (4%), 240.0 KiB/s, 0:24 left");
    // Each drawing takes the cursor back to where the line began.
    EXPECT_EQ(first.substr(first.size() - 51), std::string(51, '\b'));
    EXPECT_EQ(run_blocks({1100, 1200, 1249}), "");
    std::string second = run_blocks({1250});
    EXPECT_EQ(screen(first + second)[0], "  480.0 KiB of 5.9 MiB (8%), 384.0 KiB/s, 0:14 left");
    EXPECT_NE(run_blocks({1400, 1500}), "");
}

TEST_F(Progress, ClearingLeavesTheRowAsItWas)
{
    // The type message stands before the line on the same row.
    std::string row = "\ninput type is EBCDIC";
    begin(0, 80);
    row += run_blocks({1000, 2000});
    ::testing::internal::CaptureStderr();
    progress_clear();
    progress_clear(); // nothing left to erase
    std::string cleared = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(screen(row)[1], "input type is EBCDIC  120.0 KiB, 60.0 KiB/s");
    EXPECT_EQ(screen(row + cleared), (std::vector<std::string>{"", "input type is EBCDIC"}));
    // The cursor is back after the message: what follows continues the row.
    EXPECT_EQ(screen(row + cleared + "!")[1], "input type is EBCDIC!");
    // A shorter line later covers the whole longer one before it.
    EXPECT_NE(cleared.find(' '), std::string::npos);
    // After clearing, the next due update draws again.
    EXPECT_NE(run_blocks({2250}), "");
}

TEST_F(Progress, NothingAndNoClockWithoutARoomyTerminal)
{
    // 0: standard error is not a terminal; 33: too narrow a terminal.
    for (int columns : {0, 33}) {
        begin(1 << 30, columns);
        clock_reads = 0;
        EXPECT_EQ(run_blocks({0, 1000, 2000, 5000, 60000}), "") << columns;
        EXPECT_EQ(clock_reads, 0) << columns;
    }
}

TEST_F(Progress, OneClockReadPerBlockOnATerminal)
{
    begin(1 << 30, 80);
    clock_reads = 0;
    run_blocks({0, 10, 20, 1000, 1010, 1300});
    EXPECT_EQ(clock_reads, 6);
}

TEST_F(Progress, LineKeepsToTheTerminalWidth)
{
    // The row may hold the type message (20 columns) and a separator; the
    // last column stays free.
    for (int columns : {34, 50, 60, 80, 500}) {
        begin(std::uint64_t{1} << 40, columns);
        std::string shown = run_blocks({1000, 1000000}, 1u << 31);
        for (const std::string& row : screen(shown))
            EXPECT_LE(row.size(), static_cast<std::size_t>(columns - 22)) << columns;
        EXPECT_NE(shown, "") << columns;
        ::testing::internal::CaptureStderr();
        progress_clear();
        ::testing::internal::GetCapturedStderr();
    }
}

#ifndef _WIN32
// The signals that take the terminal: the eraser that a signal writes before
// the process ends or stops covers the line as it shows, after a stop the
// line is drawn again at once, and after a change of the window's size it
// keeps to the new width.
TEST_F(Progress, EraserFollowsTheLine)
{
    reset_console_script();
    const std::string row = "\ninput type is EBCDIC";
    begin(0, 80);
    std::string shown = run_blocks({1000, 1250});
    const std::string& eraser = console_script.status_eraser;
    EXPECT_EQ(screen(row + shown + eraser), (std::vector<std::string>{"", "input type is EBCDIC"}));
    EXPECT_EQ(screen(row + shown + eraser + "^C")[1], "input type is EBCDIC^C");
    ::testing::internal::CaptureStderr();
    progress_clear();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(eraser, "");
}

TEST_F(Progress, DrawnAgainAtOnceAfterAStop)
{
    reset_console_script();
    console_script.stderr_columns = 80;
    begin(0, 80);
    std::string before = run_blocks({1000});
    ASSERT_NE(before, "");
    // Stopped (the line erased) and continued, at a fresh row of the shell.
    console_script.status_line_news = status_line_continued;
    std::string after = run_blocks({1010});
    EXPECT_EQ(screen(after)[0], screen(before)[0].substr(0, 2) + "120.0 KiB, 118.8 KiB/s");
    // Nothing of the line before is covered: it is gone already.
    EXPECT_EQ(after.find(' ', 2 + screen(after)[0].size()), std::string::npos);
    EXPECT_EQ(run_blocks({1100}), "");
    // Before the first draw, a continue changes nothing.
    begin(0, 80);
    console_script.status_line_news = status_line_continued;
    EXPECT_EQ(run_blocks({10, 500}), "");
}

TEST_F(Progress, KeepsToTheWindowWhenItChanges)
{
    reset_console_script();
    begin(std::uint64_t{1} << 40, 120);
    std::string wide = run_blocks({1000}, 1u << 31);
    ASSERT_GT(screen(wide)[0].size(), 45u);
    // Narrower: 60 columns, 21 of them before the line, the last one free.
    console_script.stderr_columns = 60;
    console_script.status_line_news = status_line_resized;
    std::string narrow = run_blocks({1250}, 1u << 31);
    ASSERT_NE(narrow, "");
    EXPECT_LE(narrow.find('\b'), 38u) << narrow;
    EXPECT_EQ(narrow.size(), 2 * narrow.find('\b'));
    // Too narrow for the line: erased, and no more drawn; wider again: back.
    console_script.stderr_columns = 30;
    console_script.status_line_news = status_line_resized;
    std::string gone = run_blocks({1500, 1750, 2000}, 1u << 31);
    EXPECT_EQ(gone.find_first_not_of(" \b"), std::string::npos) << gone;
    EXPECT_EQ(screen(gone + "!")[0], "!");
    console_script.stderr_columns = 80;
    console_script.status_line_news = status_line_resized;
    EXPECT_NE(run_blocks({2250}), "");
    ::testing::internal::CaptureStderr();
    progress_clear();
    ::testing::internal::GetCapturedStderr();
    reset_console_script();
}

// The whole run, with the scripted console saying that standard error is a
// terminal: the line shows during the block loop and is gone at the end.
class ProgressRun : public temporary_folder {
  protected:
    void SetUp() override
    {
        temporary_folder::SetUp();
        progress_begin(0, 0);
        progress_clock = stepping_clock;
        reset_console_script();
        console_script.stderr_columns = 80;
    }
    void TearDown() override
    {
        progress_clock = saved_clock;
        reset_console_script();
        temporary_folder::TearDown();
    }

    // Half a second passes at every reading.
    static DWORD stepping_clock()
    {
        static DWORD now = 0;
        return now += 500;
    }

    std::string run(std::vector<std::string> words)
    {
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        ::testing::internal::CaptureStderr();
        status = codeturn_main(static_cast<int>(argv.size()), argv.data());
        // The run keeps its buffer to the end of the process; here it ends.
        std::free(the_run.work_buffer);
        the_run.work_buffer = nullptr;
        return ::testing::internal::GetCapturedStderr();
    }

    int status = -1;
    DWORD (*saved_clock)() = progress_clock;
};

TEST_F(ProgressRun, ShownDuringTheLoopAndGoneAtTheEnd)
{
    // Twenty blocks of the work buffer: a line after the nineteenth.
    std::vector<unsigned char> text(20 * 262144, 'a');
    write_file("in", text);
    std::string shown = run({"codeturn", path("in"), path("out")});
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("  4.8 MiB of 5.0 MiB (95%)"), std::string::npos) << shown;
    for (const std::string& row : screen(shown))
        EXPECT_EQ(row, "");
    EXPECT_EQ(read_file("out").size(), text.size());
}

TEST_F(ProgressRun, NoProgressOptionAndNoTerminalShowNothing)
{
    std::vector<unsigned char> text(20 * 61440, 'a');
    write_file("in", text);
    EXPECT_EQ(run({"codeturn", "--no-progress", path("in"), path("out")}), "");
    EXPECT_EQ(status, 0);
    console_script.stderr_columns = 0;
    EXPECT_EQ(run({"codeturn", path("in"), path("out")}), "");
    EXPECT_EQ(status, 0);
}
#endif

} // namespace
