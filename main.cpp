// biggest: write the largest of three fixed numbers, 21, to standard output.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>

std::int32_t getBiggest(std::int32_t a, std::int32_t b, std::int32_t c);

int main()
{
    errno = 0;
    std::cout << getBiggest(-34, 21, 13) << std::endl;
    if (!std::cout) {
        if (errno == 0) {
            std::cerr << "biggest: write error\n";
        } else {
            std::perror("biggest: write error");
        }
        return 1;
    }
    return 0;
}

// On a tie the earlier argument wins: a over b and c, b over c.
std::int32_t getBiggest(std::int32_t a, std::int32_t b, std::int32_t c)
{
    const std::int32_t largerOfAAndB = a < b ? b : a;
    return largerOfAAndB < c ? c : largerOfAAndB;
}
