# Debian i386: g++-i686-linux-gnu, tests under qemu-i386.
set(BIGGEST_TARGET_TRIPLET i686-linux-gnu)
set(BIGGEST_QEMU qemu-i386)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
