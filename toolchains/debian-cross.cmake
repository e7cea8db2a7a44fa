# Cross-builds biggest with one of Debian's cross compilers, g++-<triplet>,
# and runs what it builds under qemu-user. Included by the toolchain file of
# each target, which sets first:
#   BIGGEST_TARGET_TRIPLET  the GNU triplet of the compiler, e.g. aarch64-linux-gnu
#   BIGGEST_QEMU            the qemu-user program for the target, e.g. qemu-aarch64
#   CMAKE_SYSTEM_PROCESSOR  the target's processor, as uname -m gives it there
#
# The C and C++ runtimes are the cross toolchain's own, under
# /usr/<triplet>; other libraries for the target (GoogleTest) are Debian's
# multiarch packages, under /usr/lib/<multiarch>, which the compiler and
# find_package search by themselves. Programs (objcopy, readelf) are the
# cross binutils', found by the triplet prefix of the compiler.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${BIGGEST_TARGET_TRIPLET}-g++)

# A foreign binary runs here only when the emulator is named: there is no
# binfmt_misc to start it by itself. -L gives the emulator the target's
# dynamic loader and libraries.
find_program(BIGGEST_EMULATOR ${BIGGEST_QEMU} DOC "qemu-user program that runs the target's binaries")
if(BIGGEST_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${BIGGEST_EMULATOR} -L /usr/${BIGGEST_TARGET_TRIPLET})
endif()
