# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-building for arm64 on Debian with its multiarch packages: crossbuild-essential-arm64 for
# the compilers, the :arm64 development packages for the libraries, qemu-user-static to run what
# is built (tests, and the programs help2man asks for their --help).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# No -L /usr/aarch64-linux-gnu: the programs then start with the cross toolchain's own ld.so but
# load the multiarch libc6:arm64 beside their other :arm64 libraries, and a dynamic loader from
# another glibc build than its libc spins for good in the first pthread_create. The multiarch
# loader, /lib/ld-linux-aarch64.so.1, matches the libraries the programs are linked against.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# pkg-config reads the arm64 libraries' files, and the architecture-independent ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# CPack's Debian package is for arm64, and its library dependencies are read for arm64.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
