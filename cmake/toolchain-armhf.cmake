# Cross build for the board: 32-bit ARM, hard-float, Debian's multiarch layout
# (crossbuild-essential-armhf and the :armhf -dev packages).
#
#   cmake -S . -B build/armhf -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DZEL_BUILD_BENCH=OFF
#
# Target programs run on this machine under user-mode emulation: ctest, test
# discovery and the helpers that tests start all go through ZEL_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ZEL_TARGET_TRIPLE arm-linux-gnueabihf)
# The target's own root (libc, loader, libstdc++) as the cross toolchain installs it.
set(ZEL_TARGET_ROOT /usr/${ZEL_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${ZEL_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_TARGET_TRIPLE})

# Libraries come from the multiarch directories (/usr/lib/arm-linux-gnueabihf,
# /usr/include/arm-linux-gnueabihf), which sit in the ordinary prefix /usr beside
# the host's own; CMAKE_LIBRARY_ARCHITECTURE makes the searches take the target's
# subdirectory. The header-only dependencies (uthash, nlohmann-json, boost) are
# shared from /usr/include, so headers and package files are searched in both
# places. Programs (nm, pkg-config, the emulator) are the host's.
set(CMAKE_FIND_ROOT_PATH ${ZEL_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the target's libraries only: the target's .pc files and
# the architecture-independent ones, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZEL_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator that runs target programs here. One setting: a command name on
# PATH or a full path (e.g. -DZEL_EMULATOR=/opt/qemu/bin/qemu-arm).
set(ZEL_EMULATOR qemu-arm CACHE STRING "User-mode emulator that runs target programs on this machine")
# Target programs load the multiarch run time (libc6:armhf, libstdc++6:armhf):
# its loader /lib/ld-linux-armhf.so.3 and its libc.so.6 come from one package.
# "-L /usr/arm-linux-gnueabihf" would pair the cross toolchain's loader with
# the multiarch libc.so.6 (the loader searches /lib/arm-linux-gnueabihf
# first); the two are built separately and share private loader state, and
# the mix breaks fork() in every target program. "-L /" keeps qemu from
# prefixing paths at all, whatever QEMU_LD_PREFIX or /etc/qemu-binfmt say.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_EMULATOR} -L /)

# GCC notes on every std:: call that passes a structure by value that its
# parameter passing changed in GCC 7.1; the whole image is built with one
# compiler, so the note carries no information here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
