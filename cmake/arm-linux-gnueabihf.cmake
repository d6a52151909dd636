# 32-bit ARM hard-float Linux (Raspberry Pi OS 32-bit and kin).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TARSIO_TRIPLET arm-linux-gnueabihf)
set(TARSIO_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
