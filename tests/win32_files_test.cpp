// The POSIX layer's Win32 file functions: what the library relies on.
#include "file_identity.h"
#include "process_start.h"
#include "test_files.h"
#include "win32_api.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs in a temporary folder and keeps every handle its open helper gets, so each test may leave
// its handles open.
class Win32Files : public temporary_folder {
  protected:
    void TearDown() override
    {
        // Every recorded handle is closed before the base class's TearDown, so none is still open
        // when it runs.
        for (HANDLE handle : opened)
            CloseHandle(handle);
        temporary_folder::TearDown();
    }

    HANDLE open(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = FILE_ATTRIBUTE_NORMAL)
    {
        HANDLE handle =
            CreateFileA(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
        // Only successful opens are recorded; a failed one returns INVALID_HANDLE_VALUE with
        // nothing to close.
        if (handle != INVALID_HANDLE_VALUE)
            opened.push_back(handle);
        return handle;
    }

    std::vector<HANDLE> opened;
};

constexpr DWORD read_only = GENERIC_READ;
constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;

TEST_F(Win32Files, SecondOpenIsRefusedWhereWindowsWouldRefuseIt)
{
    struct sharing_case {
        const char* what;
        DWORD first_access, first_share, second_access, second_share;
        bool allowed;
    };
    // A second open is refused when its access is not covered by the first handle's sharing, or
    // the first handle's access is not covered by the second's sharing: a reader after a writer
    // fails because the second shares reads only.
    const sharing_case cases[] = {
        {"two readers sharing reads", read_only, FILE_SHARE_READ, read_only, FILE_SHARE_READ, true},
        {"writer after a reader that shares reads only", read_only, FILE_SHARE_READ, read_write,
         FILE_SHARE_READ, false},
        {"reader after a writer, not sharing writes", read_write, FILE_SHARE_READ, read_only,
         FILE_SHARE_READ, false},
        {"writer after a reader that shares writes", read_only, FILE_SHARE_READ | FILE_SHARE_WRITE,
         read_write, FILE_SHARE_READ, true},
        {"reader that shares nothing after a reader", read_only, FILE_SHARE_READ, read_only, 0,
         false},
    };
    for (const sharing_case& c : cases) {
        std::string name = write_file("shared", {1, 2, 3});
        HANDLE first = open(name, c.first_access, c.first_share, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.what;
        HANDLE second = open(name, c.second_access, c.second_share, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.allowed) << c.what;
        if (!c.allowed) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.what;
        }
        // Handles are closed after each case, so the next case's first open meets no earlier one.
        for (HANDLE handle : opened)
            CloseHandle(handle);
        opened.clear();
    }
}

TEST_F(Win32Files, OpenInputIsNeverTruncatedByAnotherName)
{
    std::string input = write_file("input", {'k', 'e', 'e', 'p'});
    // Two more names for the input file, one a symbolic link and one a hard link.
    ASSERT_EQ(symlink(input.c_str(), path("symlink").c_str()), 0);
    ASSERT_EQ(link(input.c_str(), path("hardlink").c_str()), 0);
    ASSERT_NE(open(input, read_only, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    // Every name, the one with a ./ component included, must be recognised as the file already
    // open for reading.
    for (const std::string& name :
         {input, path("symlink"), path("hardlink"), folder.string() + "/./input"}) {
        // The first handle shares reads only, so a writing open through any name is a sharing
        // violation, and CREATE_ALWAYS must not empty the file before refusing.
        EXPECT_EQ(open(name, read_write, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE)
            << name;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << name;
        EXPECT_EQ(read_file("input"), (std::vector<unsigned char>{'k', 'e', 'e', 'p'})) << name;
    }
}

TEST_F(Win32Files, DispositionsAndRefusals)
{
    write_file("existing", {1, 2, 3});
    write_file("readonly", {4, 5});
    // 0444 makes the file read-only, so a writing open is denied while a reading one succeeds.
    chmod(path("readonly").c_str(), 0444);
    std::filesystem::create_directory(path("folder"));
    struct disposition_case {
        const char* name;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        DWORD error; // ERROR_SUCCESS when the open succeeds
    };
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and a path whose parent folder is
    // missing gives ERROR_PATH_NOT_FOUND instead of ERROR_FILE_NOT_FOUND.
    const disposition_case cases[] = {
        {"missing", read_only, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_FILE_NOT_FOUND},
        {"existing", read_write, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, ERROR_FILE_EXISTS},
        {"readonly", read_write, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED},
        {"readonly", read_only, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_SUCCESS},
        {"folder", read_only, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED},
        {"folder", read_only, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS},
        {"folder", read_write, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED},
        {"new/inside-missing-folder", read_write, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
         ERROR_PATH_NOT_FOUND},
    };
    for (const disposition_case& c : cases) {
        HANDLE handle = open(path(c.name), c.access, FILE_SHARE_READ, c.disposition, c.flags);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.error == ERROR_SUCCESS) << c.name;
        if (handle == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
    }
    // No refused open may have changed the files, CREATE_ALWAYS on the read-only one included.
    EXPECT_EQ(read_file("existing"), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(read_file("readonly"), (std::vector<unsigned char>{4, 5}));
}

TEST_F(Win32Files, CreateAlwaysEmptiesAnExistingFile)
{
    write_file("existing", {1, 2, 3});
    HANDLE handle = open(path("existing"), read_write, FILE_SHARE_READ, CREATE_ALWAYS);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The file is empty as soon as the open returns, before any write.
    EXPECT_TRUE(read_file("existing").empty());
}

TEST_F(Win32Files, ReadingAFolderFails)
{
    std::filesystem::create_directory(path("folder"));
    HANDLE handle =
        open(path("folder"), read_only, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    char byte;
    // got starts at 7 so that the test sees the failing read set it to 0.
    DWORD got = 7;
    EXPECT_FALSE(ReadFile(handle, &byte, 1, &got, nullptr));
    EXPECT_EQ(got, 0u);
}

TEST_F(Win32Files, PipesCannotMoveTheirPosition)
{
    hang_guard guard(30);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A reader opened without blocking lets the open for writing below find a reader at once
    // instead of waiting.
    int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    HANDLE handle = open(path("fifo"), read_write, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(handle), FILE_TYPE_PIPE);
    // A pipe has no position, so even a move to offset 0 fails.
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    close(reader);
}

// Asked for reading and writing, a FIFO is still opened for writing only: the
// process is not a reader of its own output, so the open waits for a reader
// and a write fails once the reader has gone.
TEST_F(Win32Files, FifoOutputWaitsForItsReaderAndFailsWithoutOne)
{
    hang_guard guard(30);
    // With SIGPIPE ignored, a write to a pipe without a reader returns an error instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::atomic<int> reader{-1};
    // The reader arrives 300 ms after the open has begun, so the open has to wait for it.
    std::thread late_reader([&] {
        usleep(300 * 1000);
        reader = ::open(path("fifo").c_str(), O_RDONLY | O_CLOEXEC);
    });
    HANDLE handle = open(path("fifo"), read_write, FILE_SHARE_READ, CREATE_ALWAYS);
    late_reader.join();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The reader's blocking open returned a descriptor, so the two ends met.
    ASSERT_GE(reader.load(), 0) << "the open did not wait for the reader";
    // Only the first byte is 'x'; the rest are zero.
    char bytes[100] = {'x'};
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(handle, bytes, sizeof bytes, &put, nullptr));
    char received[100];
    // All 100 bytes written reach the reader.
    EXPECT_EQ(read(reader, received, sizeof received), 100);
    close(reader);
    // Once the only reader has closed, the write fails as a broken pipe and reports nothing
    // written.
    EXPECT_FALSE(WriteFile(handle, bytes, sizeof bytes, &put, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(put, 0u);
}

TEST_F(Win32Files, DanglingLinkIsCreatedThrough)
{
    hang_guard guard(30);
    std::filesystem::create_directory(path("sub"));
    struct link_case {
        const char* what;
        const char* link;
        const char* target; // the link's text
        DWORD disposition;
        const char* created; // the file that must exist afterwards, or nullptr
        DWORD error;         // ERROR_SUCCESS when the open succeeds
    };
    const link_case cases[] = {
        {"to a new file", "link", "new", CREATE_ALWAYS, "new", ERROR_SUCCESS},
        {"created only if new", "link-new", "fresh", CREATE_NEW, "fresh", ERROR_SUCCESS},
        {"relative to the link's folder", "sub/link", "beside", CREATE_ALWAYS, "sub/beside",
         ERROR_SUCCESS},
        {"through a second dangling link", "first", "sub/second", CREATE_ALWAYS, "sub/end",
         ERROR_SUCCESS},
        {"into a missing folder", "link-away", "missing/new", CREATE_ALWAYS, nullptr,
         ERROR_PATH_NOT_FOUND},
        {"in a loop of links", "loop-a", "loop-b", CREATE_ALWAYS, nullptr,
         ERROR_CANT_RESOLVE_FILENAME},
        {"opening only", "link-open", "absent", OPEN_EXISTING, nullptr, ERROR_FILE_NOT_FOUND},
    };
    // sub/second points to end inside sub, so a chain through it ends at sub/end; loop-b points to
    // loop-a, and the loop case then makes loop-a point to loop-b.
    ASSERT_EQ(symlink("end", path("sub/second").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", path("loop-b").c_str()), 0);
    for (const link_case& c : cases) {
        // The targets are relative, so each is resolved from the link's own folder.
        ASSERT_EQ(symlink(c.target, path(c.link).c_str()), 0) << c.what;
        HANDLE handle = open(path(c.link), read_write, FILE_SHARE_READ, c.disposition);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.error == ERROR_SUCCESS) << c.what;
        if (handle == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
        struct stat st {};
        // lstat looks at the link itself, which must still be a link whether or not the open
        // succeeded.
        EXPECT_EQ(lstat(path(c.link).c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what << ": the link itself stays";
        if (c.created != nullptr) {
            EXPECT_EQ(lstat(path(c.created).c_str(), &st), 0) << c.what;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        }
    }
    // A failed resolution creates neither the missing folder nor the absent target.
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
    EXPECT_FALSE(std::filesystem::exists(path("absent")));
}

// One file seen through two mounts has two device numbers; the rule behind
// the sharing checks still takes it for one.
TEST(FileIdentity, OneFileThroughAnotherMountIsTheSameFile)
{
    struct stat file {};
    file.st_dev = makedev(8, 1);
    file.st_ino = 1234567;
    file.st_mode = S_IFREG | 0644;
    file.st_size = 4096;
    file.st_mtim = {1700000000, 123456789};
    struct identity_case {
        const char* what;
        void (*change)(struct stat&);
        bool same;
    };
    // The cases show the rule: the same device and inode are one file whatever changed; across
    // devices the inode must match, apart from bit 63, and so must size, modification time to the
    // nanosecond and being a regular file.
    const identity_case cases[] = {
        {"itself", [](struct stat&) {}, true},
        {"another inode on the same device", [](struct stat& st) { st.st_ino += 1; }, false},
        {"the same inode and device, changed since", [](struct stat& st) { st.st_size = 0; }, true},
        {"through an overlay or a FUSE bind", [](struct stat& st) { st.st_dev = 41; }, true},
        {"through an overlay that marks the inode's high bits",
         [](struct stat& st) {
             st.st_dev = 47;
             st.st_ino |= ino_t{1} << 63;
         },
         true},
        {"another device, another inode",
         [](struct stat& st) {
             st.st_dev = 41;
             st.st_ino += 1;
         },
         false},
        {"another device, another size",
         [](struct stat& st) {
             st.st_dev = 41;
             st.st_size += 1;
         },
         false},
        {"another device, one nanosecond apart",
         [](struct stat& st) {
             st.st_dev = 41;
             st.st_mtim.tv_nsec += 1;
         },
         false},
        {"another device, not a regular file",
         [](struct stat& st) {
             st.st_dev = 41;
             st.st_mode = S_IFIFO | 0644;
         },
         false},
    };
    for (const identity_case& c : cases) {
        struct stat other = file;
        c.change(other);
        // Both orders are checked, so the rule must be symmetric.
        EXPECT_EQ(same_file(file, other), c.same) << c.what;
        EXPECT_EQ(same_file(other, file), c.same) << c.what;
    }
}

// Leaves this process no memory to allocate, whatever it already holds.
// (Not used under the address sanitizer, which keeps a reserve of its own.)
[[maybe_unused]] void* exhaust_memory()
{
    // The first field of /proc/self/statm is the process's total size in pages.
    std::FILE* status = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (status == nullptr || std::fscanf(status, "%lu", &pages) != 1)
        std::_Exit(2);
    std::fclose(status);
    // The limit is the current size plus 4 MiB (4 << 20); with 10000 pages of 4096 bytes it is
    // 40960000 + 4194304 bytes.
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + (4 << 20);
    struct rlimit address_space {
        limit, limit
    };
    // Soft and hard limits are set alike; any failure ends the process with code 2, which a check
    // for exit code 0 reports.
    if (setrlimit(RLIMIT_AS, &address_space) < 0)
        std::_Exit(2);
    // The blocks are chained, and the chain handed back, so that none of the
    // allocations can be left out as unused.
    void* chain = nullptr;
    // Every small size too: blocks freed earlier wait in lists by size.
    for (std::size_t size = std::size_t{1} << 20; size >= sizeof chain;
         size = size > 4096 ? size / 2 : size - sizeof chain)
        for (void* block = std::malloc(size); block != nullptr; block = std::malloc(size)) {
            *static_cast<void**>(block) = chain;
            // Sizes run from 1 MiB by halving down to 4096, then down by one pointer size at a
            // time, each taken until malloc fails; each block's first word points to the one
            // before, so the chain needs no memory of its own.
            chain = block;
        }
    // A null result means not even one pointer-sized block could be had.
    return chain;
}

TEST_F(Win32Files, OpeningNeedsNoFreeMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps its own reserve of memory";
#else
    if (std::getenv("CODETURN_TEST_EMULATED") != nullptr)
        GTEST_SKIP() << "an emulator ignores the address-space limit, so memory cannot run out";
    // Long enough that a string holding it would need memory of its own.
    std::string name = path("a-missing-folder-with-a-long-name/and-a-long-file-name.out");
    // Both paths are made before the child exhausts memory, so only the opens themselves run
    // without free memory.
    std::string existing = write_file("an-existing-file-with-a-long-name.in", {1});
    // EXPECT_EXIT runs the block in a child process and passes only on exit code 0 with nothing on
    // stderr, which needs the output open to fail as ERROR_PATH_NOT_FOUND and the input open to
    // succeed.
    EXPECT_EXIT(
        {
            if (exhaust_memory() == nullptr)
                std::_Exit(2);
            HANDLE output = CreateFileA(name.c_str(), read_write, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            bool reported =
                output == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND;
            HANDLE input = CreateFileA(existing.c_str(), read_only, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            std::_Exit(reported && input != INVALID_HANDLE_VALUE ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::IsEmpty());
#endif
}

// Standard descriptors as the process may be started with them.
TEST(ProcessStart, ClosedStandardDescriptorsHoldTheNullDevice)
{
    struct stat null_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    // Single descriptors, all three, and the last two together.
    const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {0, 1, 2}, {1, 2}};
    for (const std::vector<int>& closed : closed_sets) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        // Each set is closed in its own child, so the test process keeps its descriptors.
        EXPECT_EXIT(
            {
                for (int fd : closed)
                    close(fd);
                start_process();
                int status = 0;
                for (int fd : closed) {
                    struct stat st {};
                    // Each closed descriptor must now be a character device with the device number
                    // of /dev/null.
                    if (fstat(fd, &st) < 0 || st.st_rdev != null_device.st_rdev ||
                        !S_ISCHR(st.st_mode))
                        status = 1;
                }
                // A file opened now takes a number above the standard three.
                HANDLE file = CreateFileA("/dev/null", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                int probe = ::open("/dev/null", O_RDONLY);
                if (file == INVALID_HANDLE_VALUE || probe <= 3)
                    status = 1;
                std::_Exit(status);
            },
            ::testing::ExitedWithCode(0), ::testing::IsEmpty());
    }
}

TEST(ProcessStart, BrokenPipesAndTheFileSizeLimitFailWritesInsteadOfEndingTheRun)
{
    // In a child, start_process must leave both SIGPIPE and SIGXFSZ ignored; sigaction with
    // nullptr as the new action only reads the current one.
    EXPECT_EXIT(
        {
            start_process();
            struct sigaction pipe_action {};
            struct sigaction size_action {};
            sigaction(SIGPIPE, nullptr, &pipe_action);
            sigaction(SIGXFSZ, nullptr, &size_action);
            std::_Exit(pipe_action.sa_handler == SIG_IGN && size_action.sa_handler == SIG_IGN ? 0
                                                                                              : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

TEST_F(Win32Files, EndBeyond4GiBNeedsAHighPart)
{
    std::string name = write_file("large", {});
    // A size of 2^32 + 10, past what 32 bits can hold.
    const std::uint64_t size = (std::uint64_t{1} << 32) + 10;
    ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(size)), 0);
    HANDLE handle = open(name, read_write, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Without a place for the high part the end cannot be reported, so the call fails.
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_CURRENT), 0u); // did not move
    LONG high = 0;
    // With high given, 2^32 + 10 splits into 10 in the low part and 1 in the high part.
    EXPECT_EQ(SetFilePointer(handle, 0, &high, FILE_END), 10u);
    EXPECT_EQ(high, 1);
}

TEST_F(Win32Files, WriteToAFullDeviceFails)
{
    // /dev/full can be opened, but every write to it fails for lack of space.
    HANDLE handle = open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    char bytes[100] = {};
    // put starts at 7 so that the test sees the failed write set it to 0.
    DWORD put = 7;
    EXPECT_FALSE(WriteFile(handle, bytes, sizeof bytes, &put, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(put, 0u);
}

TEST_F(Win32Files, InvalidHandlesAreRefusedQuietly)
{
    // Invalid and null handles are refused, and the ReadFile refusal sets ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(nullptr));
    DWORD count = 0;
    char byte;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileApis, CodePageChoiceIsRemembered)
{
    // The last of SetFileApisToOEM and SetFileApisToANSI decides what AreFileApisANSI reports.
    SetFileApisToOEM();
    EXPECT_FALSE(AreFileApisANSI());
    SetFileApisToANSI();
    EXPECT_TRUE(AreFileApisANSI());
}

} // namespace
