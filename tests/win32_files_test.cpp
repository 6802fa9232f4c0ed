// The POSIX layer's Win32 file functions: what the library relies on.
#include "test_files.h"
#include "win32_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Win32Files : public temporary_folder {
  protected:
    void TearDown() override
    {
        for (HANDLE handle : opened)
            CloseHandle(handle);
        temporary_folder::TearDown();
    }

    HANDLE open(const std::string& name, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = FILE_ATTRIBUTE_NORMAL)
    {
        HANDLE handle =
            CreateFileA(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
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
        for (HANDLE handle : opened)
            CloseHandle(handle);
        opened.clear();
    }
}

TEST_F(Win32Files, OpenInputIsNeverTruncatedByAnotherName)
{
    std::string input = write_file("input", {'k', 'e', 'e', 'p'});
    ASSERT_EQ(symlink(input.c_str(), path("symlink").c_str()), 0);
    ASSERT_EQ(link(input.c_str(), path("hardlink").c_str()), 0);
    ASSERT_NE(open(input, read_only, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    for (const std::string& name :
         {input, path("symlink"), path("hardlink"), folder.string() + "/./input"}) {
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
    chmod(path("readonly").c_str(), 0444);
    std::filesystem::create_directory(path("folder"));
    struct disposition_case {
        const char* name;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        DWORD error; // ERROR_SUCCESS when the open succeeds
    };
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
    EXPECT_EQ(read_file("existing"), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(read_file("readonly"), (std::vector<unsigned char>{4, 5}));
}

TEST_F(Win32Files, CreateAlwaysEmptiesAnExistingFile)
{
    write_file("existing", {1, 2, 3});
    HANDLE handle = open(path("existing"), read_write, FILE_SHARE_READ, CREATE_ALWAYS);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(read_file("existing").empty());
}

TEST_F(Win32Files, ReadingAFolderFails)
{
    std::filesystem::create_directory(path("folder"));
    HANDLE handle =
        open(path("folder"), read_only, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    char byte;
    DWORD got = 7;
    EXPECT_FALSE(ReadFile(handle, &byte, 1, &got, nullptr));
    EXPECT_EQ(got, 0u);
}

TEST_F(Win32Files, PipesCannotMoveTheirPosition)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // Opening the FIFO for reading and writing does not wait for a partner.
    HANDLE handle = open(path("fifo"), read_write, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(handle), FILE_TYPE_PIPE);
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
}

TEST_F(Win32Files, EndBeyond4GiBNeedsAHighPart)
{
    std::string name = write_file("large", {});
    const std::uint64_t size = (std::uint64_t{1} << 32) + 10;
    ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(size)), 0);
    HANDLE handle = open(name, read_write, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_CURRENT), 0u); // did not move
    LONG high = 0;
    EXPECT_EQ(SetFilePointer(handle, 0, &high, FILE_END), 10u);
    EXPECT_EQ(high, 1);
}

TEST_F(Win32Files, WriteToAFullDeviceFails)
{
    HANDLE handle = open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    char bytes[100] = {};
    DWORD put = 7;
    EXPECT_FALSE(WriteFile(handle, bytes, sizeof bytes, &put, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(put, 0u);
}

TEST_F(Win32Files, InvalidHandlesAreRefusedQuietly)
{
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(nullptr));
    DWORD count = 0;
    char byte;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileApis, CodePageChoiceIsRemembered)
{
    SetFileApisToOEM();
    EXPECT_FALSE(AreFileApisANSI());
    SetFileApisToANSI();
    EXPECT_TRUE(AreFileApisANSI());
}

} // namespace
