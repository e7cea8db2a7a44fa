# Debian ppc64el: g++-powerpc64le-linux-gnu, tests under qemu-ppc64le.
set(BIGGEST_TARGET_TRIPLET powerpc64le-linux-gnu)
set(BIGGEST_QEMU qemu-ppc64le)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
