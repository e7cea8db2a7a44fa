# Debian arm64: g++-aarch64-linux-gnu, tests under qemu-aarch64.
set(BIGGEST_TARGET_TRIPLET aarch64-linux-gnu)
set(BIGGEST_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
