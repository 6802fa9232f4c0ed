# Cross-build for Windows with Debian's mingw-w64 compilers. The toolchain
# file that includes this one sets MINGW_PROCESSOR (i686 or x86_64) first.
#
# The thread model: the program itself needs no threads, and built with the
# win32 model it links no winpthreads, whose imports (GetTickCount64 among
# them) need a newer Windows than the program does. The test framework needs
# std::mutex, which these compilers have only in the POSIX model: a build
# with tests uses that one.
#
# The header names the oldest Windows that has every import: Windows XP (5.1)
# for the program, whose msvcrt.dll is the first with _aligned_malloc, and
# Windows Vista (6.0) with winpthreads linked in.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CODETURN_TESTS)
if(DEFINED CODETURN_TESTS AND NOT CODETURN_TESTS)
  set(MINGW_THREADS win32)
  set(windows_version 5 1)
else()
  set(MINGW_THREADS posix)
  set(windows_version 6 0)
endif()
list(GET windows_version 0 major)
list(GET windows_version 1 minor)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--major-os-version=${major},--minor-os-version=${minor}")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
       ",--major-subsystem-version=${major},--minor-subsystem-version=${minor}")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_PROCESSOR})
set(CMAKE_C_COMPILER ${MINGW_PROCESSOR}-w64-mingw32-gcc-${MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${MINGW_PROCESSOR}-w64-mingw32-g++-${MINGW_THREADS})
set(CMAKE_RC_COMPILER ${MINGW_PROCESSOR}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
