// How a POSIX file shows as a Windows file identity: its device as the
// volume serial number and its inode as the file index.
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
