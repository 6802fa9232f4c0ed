# 64-bit ARM Linux: the NEON kernels run under qemu-user.
set(LINUX_CROSS_PROCESSOR aarch64)
set(LINUX_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
