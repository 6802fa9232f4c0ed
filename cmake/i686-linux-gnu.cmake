# 32-bit x86 Linux: the 32-bit kernels (eight vector registers, a realigned
# stack) run under qemu-user, whose CPU model "max" has AVX2 but no AVX-512.
set(LINUX_CROSS_PROCESSOR i686)
set(LINUX_CROSS_EMULATOR qemu-i386 -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
