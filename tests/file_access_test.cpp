// Opening the input and the output, with a scripted dialog, keyboard and
// standard input.
#include "Generic7.h"
#include "fake_console.h"
#include "test_files.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Every expected error report starts with this location text, framed by newlines; report adds the
// line number and the message after it.
const std::string location = "\n\\Work\\C70\\Lib70\\Generic7.cpp\n";

// Builds the exact standard error text of one error report: the location, then the number and the
// message, each ending in a newline, so report(997, "x") gives location + "997\nx\n".
std::string report(int line, const std::string& message)
{
    return location + std::to_string(line) + "\n" + message + "\n";
}

// Each test gets its own temporary folder from temporary_folder and a cleared console script, so
// scripted dialog answers, keys, input characters and call records never carry over from an
// earlier test.
class FileAccess : public temporary_folder {
  protected:
    void SetUp() override
    {
        temporary_folder::SetUp();
        // Runs after the folder setup; it empties the dialog answers, keys and counters that the
        // tests below fill and then check.
        reset_console_script();
    }

    // Opens the output, writes one block and closes it again.
    void open_and_write(const char* path, bool append_mode, std::vector<unsigned char> bytes)
    {
        // ASSERT_NE inside this void helper returns only from the helper, so the calling test goes
        // on and fails later on the file contents.
        HANDLE handle = open_output_file(path, append_mode);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // write_block takes a DWORD count, hence the cast; a count below the size asked, or a set
        // failed flag, means the block was not fully written.
        block_transfer put = write_block(handle, bytes.data(), static_cast<DWORD>(bytes.size()));
        EXPECT_EQ(put.count, bytes.size());
        EXPECT_FALSE(put.failed);
        EXPECT_TRUE(CloseHandle(handle));
    }

    // Both blocks are three bytes long, so the resulting file tells replace from append: "new"
    // means replaced, "oldnew" means appended.
    const std::vector<unsigned char> old_bytes = {'o', 'l', 'd'};
    const std::vector<unsigned char> new_bytes = {'n', 'e', 'w'};
};

// A regular file opens, but a folder and a missing path both give INVALID_HANDLE_VALUE rather than
// a handle.
TEST_F(FileAccess, InputOpensFilesButNotFolders)
{
    std::string file = write_file("input", {1});
    std::filesystem::create_directory(path("folder"));
    HANDLE handle = open_input_file(file.c_str());
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);
    EXPECT_EQ(open_input_file(path("folder").c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_input_file(path("missing").c_str()), INVALID_HANDLE_VALUE);
}

// Each case sets the file API code page, opens a path, and checks the code page afterwards. A call
// that starts under ANSI always ends under ANSI. A call that starts under OEM ends under ANSI when
// the file opens, and stays under OEM when the open fails.
TEST_F(FileAccess, InputRetryUnderOemLeavesTheCodePageAsFound)
{
    std::string file = write_file("input", {1});
    struct code_page_case {
        bool ansi_on_entry;
        // The reference fields bind to file and missing, which both outlive the loop that reads
        // them.
        const std::string& path;
        bool ansi_after;
    };
    const std::string missing = path("missing");
    const code_page_case cases[] = {
        {true, file, true}, {true, missing, true}, {false, file, true}, {false, missing, false}};
    for (const code_page_case& c : cases) {
        c.ansi_on_entry ? SetFileApisToANSI() : SetFileApisToOEM();
        HANDLE handle = open_input_file(c.path.c_str());
        EXPECT_EQ(AreFileApisANSI() != 0, c.ansi_after) << c.path;
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    // Put back ANSI, so the last case, which leaves OEM set, does not change the code page later
    // tests start under.
    SetFileApisToANSI();
}

// A zero count alone cannot tell the end of a file from an error; the failed flag does. Three
// bytes read as 2, then 1 of 8 asked, then 0 with failed false at the end; an invalid handle gives
// 0 with failed true.
TEST_F(FileAccess, ReadBlockTellsEndFromFailure)
{
    std::string file = write_file("input", {1, 2, 3});
    HANDLE handle = open_input_file(file.c_str());
    unsigned char buffer[8];
    struct read_case {
        HANDLE handle;
        DWORD asked;
        DWORD got;
        bool failed;
    };
    // The first three cases share one handle and run in order, so each read goes on from where the
    // one before it stopped.
    const read_case cases[] = {
        {handle, 2, 2, false},
        {handle, 8, 1, false},
        {handle, 8, 0, false}, // the end
        {INVALID_HANDLE_VALUE, 8, 0, true},
    };
    for (const read_case& c : cases) {
        block_transfer got = read_block(c.handle, buffer, c.asked);
        EXPECT_EQ(got.count, c.got);
        EXPECT_EQ(got.failed, c.failed);
    }
    CloseHandle(handle);
}

// A name the caller gives, rather than one starting with a dash, replaces an existing file at
// once: no key is read, no dialog is shown, and output_file_name keeps the name.
TEST_F(FileAccess, NamedOutputIsReplacedWithoutAPrompt)
{
    const std::string name = write_file("out", old_bytes);
    open_and_write(name.c_str(), false, new_bytes);
    EXPECT_EQ(read_file("out"), new_bytes);
    EXPECT_EQ(console_script.keys_read, 0);
    EXPECT_TRUE(console_script.dialog_calls.empty());
    EXPECT_EQ(output_file_name, name);
}

// In append mode an existing file keeps its bytes and gains the new ones, while a missing file is
// created holding only the new bytes.
TEST_F(FileAccess, AppendModeKeepsContentsOrCreatesTheFile)
{
    write_file("existing", old_bytes);
    open_and_write(path("existing").c_str(), true, new_bytes);
    EXPECT_EQ(read_file("existing"), (std::vector<unsigned char>{'o', 'l', 'd', 'n', 'e', 'w'}));
    open_and_write(path("fresh").c_str(), true, new_bytes);
    EXPECT_EQ(read_file("fresh"), new_bytes);
}

// truncate grows the empty file to 2^32 + 5 bytes of zeros. Appending must then write at offset
// 4294967301, so the size grows by exactly 3 and the first three bytes stay zero. An end position
// kept to its low 32 bits would be offset 5 instead.
TEST_F(FileAccess, AppendModeWritesAfterAnEndBeyond4GiB)
{
    std::string name = write_file("large", {});
    const std::uint64_t size = (std::uint64_t{1} << 32) + 5;
    ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(size)), 0);
    open_and_write(name.c_str(), true, new_bytes);
    EXPECT_EQ(std::filesystem::file_size(name), size + new_bytes.size());
    std::FILE* file = std::fopen(name.c_str(), "rb");
    // The head is filled with ones first, so a read that left it untouched could not pass for the
    // expected zeros.
    char head[3] = {1, 1, 1};
    ASSERT_EQ(std::fread(head, 1, 3, file), 3u); // the start was not overwritten
    std::fclose(file);
    EXPECT_EQ(std::string(head, 3), std::string("\0\0\0", 3));
}

// Where a file cannot move to its end, appending would write over its start:
// the attempt fails instead. Run by the test append_without_seek, with the
// fault library making every move of a position fail.
TEST_F(FileAccess, AppendModeNeverWritesOverTheStart)
{
    // Without the fault library every seek succeeds, so this test has nothing to check and is
    // skipped.
    if (std::getenv("FAULT_SEEK_EIO") == nullptr)
        GTEST_SKIP() << "needs the fault library and FAULT_SEEK_EIO=1";
    std::string first = write_file("first", old_bytes);
    std::string second = write_file("second", old_bytes);
    // The dialog offers a second existing file, which the seek fault also stops. The run ends with
    // code 1 after reports for both names, and neither file changes.
    console_script.dialog_answers.push_back({second});
    EXPECT_EXIT(open_and_write(first.c_str(), true, new_bytes), ExitedWithCode(1),
                StrEq(report(970, "error opening/creating output file " + first) +
                      "hit return to choose new output file" +
                      report(970, "error opening/creating output file " + second) +
                      report(1010, "error opening output file " + second)));
    EXPECT_EQ(read_file("first"), old_bytes);
    EXPECT_EQ(read_file("second"), old_bytes);
}

// A pipe has no end to move to; appending to it is writing to it.
TEST_F(FileAccess, AppendModeWritesToAFifo)
{
    hang_guard guard(30);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // Opening a FIFO write-only blocks until a reader has it open; this reader is opened
    // nonblocking first so that the open for output can go ahead.
    int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    open_and_write(path("fifo").c_str(), true, new_bytes);
    unsigned char received[8] = {};
    // The three written bytes wait in the pipe for the reader.
    EXPECT_EQ(read(reader, received, sizeof received), 3);
    EXPECT_EQ(std::vector<unsigned char>(received, received + 3), new_bytes);
    close(reader);
}

// A folder cannot be opened for output. The cancelled recovery dialog leaves no name, so the
// second report prints "(null)", and the run ends with code 1.
TEST_F(FileAccess, UnopenableOutputIsReportedTwiceThenGivenUp)
{
    std::filesystem::create_directory(path("folder"));
    std::string folder_name = path("folder");
    console_script.dialog_answers.push_back({"", true}); // the recovery dialog is cancelled
    EXPECT_EXIT(open_output_file(folder_name.c_str(), false), ExitedWithCode(1),
                StrEq(report(997, "error opening output file " + folder_name) +
                      "hit return to choose new output file" +
                      report(997, "error opening output file (null)") +
                      report(1010, "error opening output file (null)")));
}

TEST_F(FileAccess, RecoveryPausesThenOffersTheDialogAgain)
{
    std::filesystem::create_directory(path("folder"));
    std::string folder_name = path("folder");
    std::string second = path("second");
    // The pause before the dialog reads one character: 'x' is consumed and '\n' stays scripted.
    console_script.input_chars = {'x', '\n'};
    console_script.dialog_answers.push_back({second});
    CaptureStderr();
    // The recovery dialog then supplies second, which opens and takes the write, so this call
    // returns normally.
    open_and_write(folder_name.c_str(), false, new_bytes);
    std::string errors = GetCapturedStderr();
    EXPECT_EQ(errors, report(997, "error opening output file " + folder_name) +
                          "hit return to choose new output file");
    EXPECT_EQ(console_script.input_chars_read, 1);
    ASSERT_EQ(console_script.input_chars.size(), 1u); // the rest waits for the next pause
    EXPECT_EQ(read_file("second"), new_bytes);
    EXPECT_EQ(output_file_name, second);
}

// A read-only file cannot be opened for appending. The recovery dialog then offers an existing
// file, which is refused with the same report, and the run ends with code 1 leaving both files
// unchanged.
TEST_F(FileAccess, AppendModeRetriesOnlyCreateNewFiles)
{
    write_file("readonly", old_bytes);
    chmod(path("readonly").c_str(), 0444);
    write_file("existing", old_bytes);
    std::string readonly_name = path("readonly");
    std::string existing_name = path("existing");
    console_script.dialog_answers.push_back({existing_name});
    EXPECT_EXIT({ open_output_file(readonly_name.c_str(), true); }, ExitedWithCode(1),
                StrEq(report(970, "error opening/creating output file " + readonly_name) +
                      "hit return to choose new output file" +
                      report(970, "error opening/creating output file " + existing_name) +
                      report(1010, "error opening output file " + existing_name)));
    EXPECT_EQ(read_file("readonly"), old_bytes);
    EXPECT_EQ(read_file("existing"), old_bytes);
}

// The name "-" makes the dialog choose the output. This checks its setup: the title, filter index
// 1 (All Files), the struct size, the filter pairs and an empty starting name.
TEST_F(FileAccess, SelectionShowsTheDialogAsSet)
{
    console_script.dialog_answers.push_back({path("new")});
    open_and_write("-", false, new_bytes);
    ASSERT_EQ(console_script.dialog_calls.size(), 1u);
    const dialog_call& call = console_script.dialog_calls[0];
    EXPECT_EQ(call.title, "Output File Selection");
    EXPECT_EQ(call.filter_index, 1u);
    EXPECT_EQ(call.struct_size, OPENFILENAME_SIZE_VERSION_400A);
    EXPECT_EQ(call.filters,
              (std::vector<std::string>{"All Files (*.*)", "*.*", "Data Files (*.OUT)", "*.OUT"}));
    EXPECT_EQ(call.initial_name, "");
    EXPECT_EQ(console_script.keys_read, 0); // a new file needs no prompt
    EXPECT_EQ(read_file("new"), new_bytes);
}

// A name beginning with a dash, here "-anything", also opens the dialog. Each cancel shows it
// again, giving three calls. The next selection starts from first on both its calls, since the
// cancel between them keeps the earlier choice.
TEST_F(FileAccess, CancelledDialogIsShownAgainAndRemembersTheLastChoice)
{
    std::string first = path("first");
    console_script.dialog_answers = {{"", true}, {"", true}, {first}};
    open_and_write("-anything", false, new_bytes);
    EXPECT_EQ(console_script.dialog_calls.size(), 3u);
    console_script.dialog_answers = {{"", true}, {path("second")}};
    open_and_write("-", false, new_bytes);
    ASSERT_EQ(console_script.dialog_calls.size(), 5u);
    EXPECT_EQ(console_script.dialog_calls[3].initial_name, first);
    EXPECT_EQ(console_script.dialog_calls[4].initial_name, first); // a cancel changes nothing
}

TEST_F(FileAccess, PathTooLongForTheDialogIsAskedAgain)
{
    // A 300-character answer is refused, and the dialog is shown a second time, whose short name
    // is then used.
    console_script.dialog_answers = {{std::string(300, 'x')}, {path("short")}};
    open_and_write("-", false, new_bytes);
    EXPECT_EQ(console_script.dialog_calls.size(), 2u);
    EXPECT_EQ(read_file("short"), new_bytes);
}

// After a path too long for the buffer, the dialog shows again what it
// showed before, and nothing is opened by the cut or overwritten name.
TEST_F(FileAccess, PathTooLongLeavesTheNameBoxAsItWas)
{
    // 200 x's as a folder plus 100 y's is longer than the dialog buffer. The three forms are a
    // plain refusal, and a cut name left unterminated or terminated.
    std::string too_long = path(std::string(200, 'x')) + "/" + std::string(100, 'y');
    const dialog_answer failures[] = {
        {too_long},
        {too_long, false, 0, cut_path::unterminated},
        {too_long, false, 0, cut_path::terminated},
    };
    // Each pass resets the script and selects first, then sends one failure followed by second.
    // Both later calls must start from first, and only the files first and second may exist in the
    // folder.
    for (const dialog_answer& failure : failures) {
        SCOPED_TRACE(static_cast<int>(failure.cut));
        reset_console_script();
        console_script.dialog_answers = {{path("first")}};
        open_and_write("-", false, new_bytes);
        console_script.dialog_answers = {failure, {path("second")}};
        open_and_write("-", false, new_bytes);
        ASSERT_EQ(console_script.dialog_calls.size(), 3u);
        EXPECT_EQ(console_script.dialog_calls[1].initial_name, path("first"));
        EXPECT_EQ(console_script.dialog_calls[2].initial_name, path("first"));
        EXPECT_EQ(read_file("second"), new_bytes);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator()),
                  2); // first and second
    }
}

// Y, O, carriage return and any key not listed replace the file; A appends; Q, N and 3 end the run
// with code 3 and leave the file as it was. Case does not matter for the letters.
TEST_F(FileAccess, ExistingChoiceFollowsThePromptKey)
{
    struct key_case {
        int key;
        const char* result; // "replaced", "appended" or "aborted"
    };
    const key_case cases[] = {
        {'Y', "replaced"},  {'y', "replaced"},  {'O', "replaced"}, {'o', "replaced"},
        {'\r', "replaced"}, {0xE0, "replaced"}, {-1, "replaced"},  {'z', "replaced"},
        {'A', "appended"},  {'a', "appended"},  {'Q', "aborted"},  {'q', "aborted"},
        {'N', "aborted"},   {'n', "aborted"},   {3, "aborted"},
    };
    // The prompt is compared character for character, so any change to its wording must be made
    // here too.
    const std::string prompt = "\n\n" + path("existing") +
                               " aleady exists\nDo you wish to overwrite Y\n"
                               "Do you wish to abort     Q\nDo you wish to append    A\n"
                               "Enter a Y, Q, or A \n\n";
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.key);
        // Each case rewrites the file and clears the script, since the case before it may have
        // replaced or appended to it.
        write_file("existing", old_bytes);
        reset_console_script();
        console_script.dialog_answers.push_back({path("existing")});
        console_script.keys.push_back(c.key);
        // The abort exits the process, so it runs as a death test; the file is then checked in
        // this process.
        if (std::string(c.result) == "aborted") {
            EXPECT_EXIT(open_output_file("-", false), ExitedWithCode(3), StrEq(prompt));
            EXPECT_EQ(read_file("existing"), old_bytes);
            continue;
        }
        CaptureStderr();
        open_and_write("-", false, new_bytes);
        EXPECT_EQ(GetCapturedStderr(), prompt);
        std::vector<unsigned char> expected = new_bytes;
        if (std::string(c.result) == "appended")
            expected.insert(expected.begin(), old_bytes.begin(), old_bytes.end());
        EXPECT_EQ(read_file("existing"), expected);
    }
}

// When the caller asks for append mode, an existing file picked in the dialog is appended to
// without showing the prompt.
TEST_F(FileAccess, AppendRequestedByTheCallerSkipsThePrompt)
{
    write_file("existing", old_bytes);
    console_script.dialog_answers.push_back({path("existing")});
    open_and_write("-", true, new_bytes);
    EXPECT_EQ(console_script.keys_read, 0);
    EXPECT_EQ(read_file("existing"), (std::vector<unsigned char>{'o', 'l', 'd', 'n', 'e', 'w'}));
}

// A dialog that fails with CDERR_INITIALIZATION ends the run with code 1 and a message asking for
// the name on the command line. Without a desktop a cancel gives the same exit, instead of showing
// the dialog again.
TEST_F(FileAccess, DialogThatCannotBeShownEndsTheRun)
{
    const std::string message =
        "\nno output file selection available: name the output file on the command line\n";
    console_script.dialog_answers.push_back({"", false, CDERR_INITIALIZATION});
    EXPECT_EXIT(open_output_file("-", false), ExitedWithCode(1), StrEq(message));
    // A dialog without a desktop may look like a cancel: it must not loop.
    console_script.dialog_answers = {{"", true}};
    console_script.desktop = false;
    EXPECT_EXIT(open_output_file("-", false), ExitedWithCode(1), StrEq(message));
}

} // namespace
