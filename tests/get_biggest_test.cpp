/*
 * Checks getBiggest in two ways: against a table of written-out answers, and against std::max over
 * triples built from values at the int32 limits, halfway to them and around zero. Both tests use
 * EXPECT_EQ, so a mismatch prints its arguments and the remaining triples still run.
 */
#include "get_biggest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct Triple {
    const char* what;
    std::int32_t a;
    std::int32_t b;
    std::int32_t c;
    // Written by hand in each row, so the table does not rely on std::max being right.
    std::int32_t biggest;
};

TEST(GetBiggest, PicksTheLargestInEveryCase)
{
    // The first six rows are the six orders of three distinct values. Rows with ties check the
    // value alone, since equal integers cannot show which argument won.
    const std::vector<Triple> cases = {
        {"largest last, smallest first", 1, 2, 3, 3},
        {"largest first, smallest second", 3, 1, 2, 3},
        {"largest first, smallest last", 3, 2, 1, 3},
        {"largest second, smallest first", 1, 3, 2, 3},
        {"largest second, smallest last", 2, 3, 1, 3},
        {"largest last, smallest second", 2, 1, 3, 3},
        {"all equal", 7, 7, 7, 7},
        {"largest pair first and second", 5, 5, 4, 5},
        {"largest pair first and third", 5, 4, 5, 5},
        {"largest pair second and third", 4, 5, 5, 5},
        {"smaller pair, largest last", 4, 4, 5, 5},
        {"all negative", -1, -2, -3, -1},
        {"all negative, nearest zero last", -3, -2, -1, -1},
        {"negative against zero", -1, 0, -2, 0},
        {"int32 minimum and maximum", kMin, kMax, 0, kMax},
        {"int32 maximum last", kMin, kMin, kMax, kMax},
        {"int32 maximum first", kMax, kMin, kMin, kMax},
        {"three int32 minimums", kMin, kMin, kMin, kMin},
        {"three int32 maximums", kMax, kMax, kMax, kMax},
        {"the program's own numbers", -34, 21, 13, 21},
    };
    for (const Triple& t : cases) {
        EXPECT_EQ(getBiggest(t.a, t.b, t.c), t.biggest)
            << t.what << ": getBiggest(" << t.a << ", " << t.b << ", " << t.c << ")";
    }
}

TEST(GetBiggest, AgreesWithStdMaxOverEveryBoundaryTriple)
{
    // Comparing by subtraction would overflow on pairs such as kMax and -1; comparing as float
    // would merge kMax - 1 with kMax.
    constexpr std::array<std::int32_t, 11> kBoundaries = {
        kMin, kMin + 1, kMin / 2, -21, -1, 0, 1, 21, kMax / 2, kMax - 1, kMax,
    };
    // 11 * 11 * 11 = 1331 triples, with repeats, so each value meets every other in all positions.
    for (std::int32_t a : kBoundaries) {
        for (std::int32_t b : kBoundaries) {
            for (std::int32_t c : kBoundaries) {
                EXPECT_EQ(getBiggest(a, b, c), std::max({a, b, c}))
                    << "getBiggest(" << a << ", " << b << ", " << c << ")";
            }
        }
    }
}

} // namespace
