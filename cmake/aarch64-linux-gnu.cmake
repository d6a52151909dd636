# 64-bit ARM Linux (Raspberry Pi OS 64-bit and kin).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TARSIO_TRIPLET aarch64-linux-gnu)
set(TARSIO_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
