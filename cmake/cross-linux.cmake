# Cross build for Linux on ${TARSIO_TRIPLET} with Debian's cross compilers,
# shared by the toolchain files; tests run under qemu user-mode emulation
# (${TARSIO_QEMU}) through ctest unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TARSIO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARSIO_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARSIO_TRIPLET})
# The cross toolchain's own tree, then the target's Debian multiarch packages (Cyclone DDS, libzstd).
set(CMAKE_FIND_ROOT_PATH /usr/${TARSIO_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross libraries come first, also where the machine has multiarch
# packages of the target whose libc would not match the cross loader.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARSIO_QEMU} -L /usr/${TARSIO_TRIPLET} -E LD_LIBRARY_PATH=/usr/${TARSIO_TRIPLET}/lib:/usr/lib/${TARSIO_TRIPLET})
# Look for the target's own pkg-config files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TARSIO_TRIPLET}/pkgconfig:/usr/${TARSIO_TRIPLET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} /)
# Everything here is built by the one compiler, so GCC's notes about ABI
# changes in passing some arguments concern no caller.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
