// biggest: write the largest of three fixed numbers, 21, to standard output.

#include "get_biggest.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>

int main()
{
    errno = 0;
    const bool flushed = static_cast<bool>(std::cout << getBiggest(-34, 21, 13) << std::endl);
    // NFS and FUSE file systems may accept a write and refuse it only when the
    // file is closed. The descriptor is closed, not the FILE behind std::cout:
    // the stream clean-up at exit still flushes std::cout into that FILE,
    // which is empty by then and so writes nothing.
    if (flushed && close(STDOUT_FILENO) == 0) {
        return 0;
    }
    if (errno == 0) {
        std::cerr << "biggest: write error\n";
    } else {
        std::perror("biggest: write error");
    }
    return 1;
}

std::int32_t getBiggest(std::int32_t a, std::int32_t b, std::int32_t c)
{
    const std::int32_t largerOfAAndB = a < b ? b : a;
    return largerOfAAndB < c ? c : largerOfAAndB;
}
