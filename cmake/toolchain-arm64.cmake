# The release for arm64 hosts, built on an x86-64 Debian machine with Debian's
# cross toolchain (g++-aarch64-linux-gnu). OpenSSL, c-ares and libcurl come
# from build-deps/sysroot-arm64 and build-deps/curl-arm64, which the build
# fetches and builds itself (tools/fetch-sysroot.sh, tools/build-curl.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# Debian's name of the architecture: the sysroot, libcurl and the package.
set(VESK_DEB_ARCH arm64)
# Headers and libraries from the sysroot only; programs from this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
