# Cross-build for another Linux CPU with Debian's cross compilers; the tests
# are static and run under qemu-user. The toolchain file that includes this
# one sets LINUX_CROSS_PROCESSOR (the Debian triplet's CPU part) and
# LINUX_CROSS_EMULATOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LINUX_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${LINUX_CROSS_PROCESSOR}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${LINUX_CROSS_PROCESSOR}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${LINUX_CROSS_PROCESSOR}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${LINUX_CROSS_EMULATOR})
