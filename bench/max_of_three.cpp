// The reference that getBiggest is measured against. It lives in a unit of
// its own so that both pay the same out-of-line call.

#include <algorithm>
#include <cstdint>

std::int32_t maxOfThree(std::int32_t a, std::int32_t b, std::int32_t c)
{
    return std::max({a, b, c});
}
