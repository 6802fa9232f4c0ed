// How a POSIX file shows as a Windows file identity: its device as the
// volume serial number and its inode as the file index; and when two files
// seen by stat are one.
#pragma once

#include "win32_api.h"

#include <cstdint>
#include <sys/stat.h>

inline void set_file_identity(const struct stat& st, BY_HANDLE_FILE_INFORMATION& info)
{
    auto index = static_cast<std::uint64_t>(st.st_ino);
    info.dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    info.nFileIndexHigh = static_cast<DWORD>(index >> 32);
    info.nFileIndexLow = static_cast<DWORD>(index);
}

// Whether a and b may be one file. The same device and inode certainly are.
// One file also shows through other mounts of it (an overlay, a bind by FUSE)
// under another device number, keeping its inode number (an overlay may set
// high bits in it), its size and its modification time to the nanosecond:
// regular files that agree on all of these are taken as one. Mistaking two
// files for one refuses a run that was safe; mistaking one for two destroys
// the input.
inline bool same_file(const struct stat& a, const struct stat& b)
{
    if (a.st_dev == b.st_dev)
        return a.st_ino == b.st_ino;
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) &&
           static_cast<std::uint32_t>(a.st_ino) == static_cast<std::uint32_t>(b.st_ino) &&
           a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the file open under handle is, as far as same_file can tell, the
// file that st describes (a standard stream, say). False for a handle that
// is not open.
bool handle_is_file(HANDLE handle, const struct stat& st);
