# Debian mips64el: g++-mips64el-linux-gnuabi64, tests under qemu-mips64el.
set(BIGGEST_TARGET_TRIPLET mips64el-linux-gnuabi64)
set(BIGGEST_QEMU qemu-mips64el)
set(CMAKE_SYSTEM_PROCESSOR mips64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
