/* The least a program that writes "21\n" can cost: one write(2), no C++
   runtime, and compiled and linked as biggest is. */

#include <unistd.h>

int main(void)
{
    return write(STDOUT_FILENO, "21\n", 3) == 3 ? 0 : 1;
}
