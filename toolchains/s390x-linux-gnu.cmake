# Debian s390x: g++-s390x-linux-gnu, tests under qemu-s390x.
set(BIGGEST_TARGET_TRIPLET s390x-linux-gnu)
set(BIGGEST_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
