// The Win32 file functions on POSIX.
//
// Handles are small numbers that index a table of the files this process has
// open. The table remembers each file's identity (device and inode), the
// access it was opened with and the sharing it allows, so that an open that
// Windows would refuse with a sharing violation is refused here too. That is
// what keeps a run from truncating its own input when the input is named as
// the output, by any spelling or link, or through another mount of it.
//
// Nothing here allocates memory: paths are worked on in fixed buffers, so an
// open never fails for want of memory the way a throwing allocation would.
#include "file_identity.h"
#include "win32_api.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

struct open_file {
    bool in_use;
    int fd;
    struct stat identity; // as it was when opened
    DWORD access;
    DWORD share;
};

constexpr int max_open_files = 64;
open_file open_files[max_open_files];

thread_local DWORD last_error = ERROR_SUCCESS;
bool file_apis_ansi = true;

DWORD error_from_errno(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ESPIPE:
        return ERROR_SEEK_ON_DEVICE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

BOOL fail(DWORD error)
{
    last_error = error;
    return FALSE;
}

HANDLE handle_of_slot(int slot)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>((slot + 1) * 4));
}

open_file* file_of_handle(HANDLE handle)
{
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || value / 4 > max_open_files)
        return nullptr;
    open_file* file = &open_files[value / 4 - 1];
    return file->in_use ? file : nullptr;
}

// Windows refuses a second open of a file when either side's access is not
// covered by the other side's sharing.
bool sharing_allows(const open_file& existing, DWORD access, DWORD share)
{
    if ((access & GENERIC_READ) && !(existing.share & FILE_SHARE_READ))
        return false;
    if ((access & GENERIC_WRITE) && !(existing.share & FILE_SHARE_WRITE))
        return false;
    if ((existing.access & GENERIC_READ) && !(share & FILE_SHARE_READ))
        return false;
    if ((existing.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE))
        return false;
    return true;
}

bool shared_use_allowed(const struct stat& st, DWORD access, DWORD share)
{
    for (const open_file& file : open_files)
        if (file.in_use && same_file(file.identity, st) && !sharing_allows(file, access, share))
            return false;
    return true;
}

int close_retrying(int fd)
{
    // Linux releases the descriptor even when close is interrupted.
    int result = close(fd);
    return (result < 0 && errno == EINTR) ? 0 : result;
}

// A path as long as the system takes, with its terminating zero.
using path_buffer = char[PATH_MAX];

// Links followed by hand on the way to create a file, as the system itself
// follows at most this many on the way to open one.
constexpr int max_link_hops = 40;

// Creations lost to another process that created or removed the same name
// in between; each loss means the other process is making progress.
constexpr int max_lost_races = 100;

bool is_symbolic_link(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Where the link at path points, as a path from here: a relative target is
// relative to the link's folder. target may hold path itself.
bool read_link_target(const char* path, path_buffer& target)
{
    path_buffer text;
    ssize_t length = readlink(path, text, sizeof text);
    if (length < 0)
        return false;
    const char* slash = std::strrchr(path, '/');
    std::size_t folder_length =
        text[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
    if (static_cast<std::size_t>(length) >= sizeof text ||
        folder_length + static_cast<std::size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memmove(target, path, folder_length);
    std::memcpy(target + folder_length, text, static_cast<std::size_t>(length));
    target[folder_length + static_cast<std::size_t>(length)] = '\0';
    return true;
}

// Opens without ever truncating; reports whether this call created the file
// and which name it finally used. Creating through a link that points to no
// file creates the file it points to, as the shell's ">" does; a link is
// never replaced.
int open_by_disposition(const char* path, int access_flags, DWORD disposition, bool& created,
                        path_buffer& followed, const char*& final_name)
{
    created = false;
    final_name = path;
    int link_hops = 0;
    int lost_races = 0;
    for (;;) {
        int fd = open(final_name, access_flags);
        if (fd >= 0) {
            if (disposition == CREATE_NEW) {
                close_retrying(fd);
                errno = EEXIST;
                return -1;
            }
            return fd;
        }
        if (errno == EINTR)
            continue;
        if (errno != ENOENT || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
            return -1;
        fd = open(final_name, access_flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno == EINTR)
            continue;
        if (errno == EEXIST && is_symbolic_link(final_name)) {
            if (++link_hops > max_link_hops) {
                errno = ELOOP;
                return -1;
            }
            if (!read_link_target(final_name, followed))
                return -1;
            final_name = followed;
            continue;
        }
        if (errno != EEXIST || disposition == CREATE_NEW)
            return -1;
        if (++lost_races > max_lost_races) // someone keeps creating and removing it
            return -1;
    }
}

// Windows tells a missing file from a missing folder on its way.
bool parent_folder_exists(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return true;
    path_buffer parent;
    std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof parent)
        return false;
    std::memcpy(parent, path, length);
    parent[length] = '\0';
    struct stat st {};
    return stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
}

// Pipes, FIFOs, sockets and character devices. Such an output is only ever
// written: opened for reading too, this process would be a reader of its own
// pipe, so a FIFO would never wait for its reader and a reader that goes away
// would leave the writes blocked instead of failing them.
bool is_stream(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
           !S_ISBLK(st.st_mode);
}

} // namespace

HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode, SECURITY_ATTRIBUTES*,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE)
{
    if (file_name == nullptr || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        last_error = file_name == nullptr ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    int slot = 0;
    while (slot < max_open_files && open_files[slot].in_use)
        ++slot;
    if (slot == max_open_files) {
        last_error = ERROR_TOO_MANY_OPEN_FILES;
        return INVALID_HANDLE_VALUE;
    }

    bool writing = (desired_access & GENERIC_WRITE) != 0;
    bool reading = (desired_access & GENERIC_READ) != 0;
    if (writing && reading && is_stream(file_name))
        reading = false; // the access recorded for sharing stays as asked
    int flags = writing ? (reading ? O_RDWR : O_WRONLY) : O_RDONLY;
    flags |= O_CLOEXEC | O_NOCTTY;
    if (flags_and_attributes & FILE_FLAG_WRITE_THROUGH)
        flags |= O_DSYNC;

    bool created = false;
    path_buffer followed;
    const char* final_name = file_name;
    int fd = open_by_disposition(file_name, flags, disposition, created, followed, final_name);
    if (fd < 0) {
        last_error = errno == ENOENT && !parent_folder_exists(final_name) ? ERROR_PATH_NOT_FOUND
                                                                          : error_from_errno(errno);
        return INVALID_HANDLE_VALUE;
    }

    struct stat st {};
    DWORD refusal = ERROR_SUCCESS;
    if (fstat(fd, &st) < 0)
        refusal = error_from_errno(errno);
    else if (S_ISDIR(st.st_mode) && !(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS))
        refusal = ERROR_ACCESS_DENIED;
    else if (writing && !created && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
        refusal = ERROR_ACCESS_DENIED; // a file nobody may write is read-only
    else if (!shared_use_allowed(st, desired_access, share_mode))
        refusal = ERROR_SHARING_VIOLATION;
    else if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && !created &&
             S_ISREG(st.st_mode) && ftruncate(fd, 0) < 0)
        refusal = error_from_errno(errno);
    if (refusal != ERROR_SUCCESS) {
        close_retrying(fd);
        last_error = refusal;
        return INVALID_HANDLE_VALUE;
    }

    open_files[slot] = {true, fd, st, desired_access, share_mode};
    last_error = ERROR_SUCCESS;
    return handle_of_slot(slot);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, OVERLAPPED*)
{
    if (bytes_read != nullptr)
        *bytes_read = 0;
    open_file* file = file_of_handle(handle);
    if (file == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (bytes_read == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    ssize_t got;
    do
        got = read(file->fd, buffer, bytes_to_read);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return fail(errno == EISDIR ? ERROR_INVALID_FUNCTION : error_from_errno(errno));
    *bytes_read = static_cast<DWORD>(got);
    return TRUE;
}

// A synchronous Windows handle writes everything it is given or fails, so the
// partial writes and interruptions of POSIX are absorbed here.
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               OVERLAPPED*)
{
    if (bytes_written != nullptr)
        *bytes_written = 0;
    open_file* file = file_of_handle(handle);
    if (file == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (bytes_written == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const char* next = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytes_to_write) {
        ssize_t put = write(file->fd, next + done, bytes_to_write - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            *bytes_written = done;
            return fail(error_from_errno(errno));
        }
        if (put == 0) {
            *bytes_written = done;
            return fail(ERROR_DISK_FULL);
        }
        done += static_cast<DWORD>(put);
    }
    *bytes_written = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, PLONG distance_high, DWORD move_method)
{
    open_file* file = file_of_handle(handle);
    if (file == nullptr) {
        last_error = ERROR_INVALID_HANDLE;
        return INVALID_SET_FILE_POINTER;
    }
    struct stat st {};
    if (fstat(file->fd, &st) < 0) {
        last_error = error_from_errno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    // Pipes, sockets and character devices have no position to move.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        last_error = ERROR_SEEK_ON_DEVICE;
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t offset =
        distance_high != nullptr
            ? static_cast<std::int64_t>(
                  (static_cast<std::uint64_t>(static_cast<DWORD>(*distance_high)) << 32) |
                  static_cast<DWORD>(distance))
            : static_cast<std::int64_t>(distance);
    std::int64_t base = 0;
    if (move_method == FILE_CURRENT)
        base = lseek(file->fd, 0, SEEK_CUR);
    else if (move_method == FILE_END)
        base = S_ISREG(st.st_mode) ? st.st_size : lseek(file->fd, 0, SEEK_END);
    else if (move_method != FILE_BEGIN) {
        last_error = ERROR_INVALID_PARAMETER;
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t target = base + offset;
    if (base < 0 || target < 0) {
        last_error = base < 0 ? error_from_errno(errno) : ERROR_NEGATIVE_SEEK;
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the new position must fit the 32-bit result.
    if (distance_high == nullptr && target >= static_cast<std::int64_t>(INVALID_SET_FILE_POINTER)) {
        last_error = ERROR_INVALID_PARAMETER;
        return INVALID_SET_FILE_POINTER;
    }
    if (lseek(file->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        last_error = error_from_errno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high != nullptr)
        *distance_high = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
    last_error = ERROR_SUCCESS;
    return static_cast<DWORD>(target);
}

BOOL CloseHandle(HANDLE handle)
{
    open_file* file = file_of_handle(handle);
    if (file == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    file->in_use = false;
    if (close_retrying(file->fd) < 0)
        return fail(error_from_errno(errno));
    return TRUE;
}

DWORD GetFileType(HANDLE handle)
{
    open_file* file = file_of_handle(handle);
    struct stat st {};
    if (file == nullptr || fstat(file->fd, &st) < 0) {
        last_error = ERROR_INVALID_HANDLE;
        return FILE_TYPE_UNKNOWN;
    }
    last_error = ERROR_SUCCESS;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    return FILE_TYPE_PIPE;
}

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info)
{
    open_file* file = file_of_handle(handle);
    if (file == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    struct stat st {};
    if (info == nullptr || fstat(file->fd, &st) < 0)
        return fail(info == nullptr ? ERROR_INVALID_PARAMETER : error_from_errno(errno));
    *info = {};
    if (S_ISDIR(st.st_mode))
        info->dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & 0222) == 0)
        info->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (info->dwFileAttributes == 0)
        info->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    auto size = static_cast<std::uint64_t>(st.st_size);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    set_file_identity(st, *info);
    return TRUE;
}

// File names are bytes here; the ANSI or OEM choice is only remembered, so
// that the library's retry under the other code page repeats the same call.
BOOL AreFileApisANSI()
{
    return file_apis_ansi ? TRUE : FALSE;
}

void SetFileApisToANSI()
{
    file_apis_ansi = true;
}

void SetFileApisToOEM()
{
    file_apis_ansi = false;
}

DWORD GetLastError()
{
    return last_error;
}

void SetLastError(DWORD error)
{
    last_error = error;
}

bool handle_is_file(HANDLE handle, const struct stat& st)
{
    open_file* file = file_of_handle(handle);
    struct stat now {};
    return file != nullptr && fstat(file->fd, &now) == 0 && same_file(now, st);
}

// Milliseconds since an arbitrary point, wrapping as on Windows.
DWORD GetTickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000000);
}
