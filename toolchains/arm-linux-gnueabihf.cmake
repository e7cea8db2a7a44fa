# Debian armhf: g++-arm-linux-gnueabihf, tests under qemu-arm.
set(BIGGEST_TARGET_TRIPLET arm-linux-gnueabihf)
set(BIGGEST_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
