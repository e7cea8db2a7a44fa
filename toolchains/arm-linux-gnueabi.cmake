# Debian armel: g++-arm-linux-gnueabi, tests under qemu-arm.
set(BIGGEST_TARGET_TRIPLET arm-linux-gnueabi)
set(BIGGEST_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
