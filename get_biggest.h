// getBiggest, defined in main.cpp with external linkage, so that any unit
// linked into the program can call it.

#ifndef BIGGEST_GET_BIGGEST_H
#define BIGGEST_GET_BIGGEST_H

#include <cstdint>

// The largest of a, b and c; on a tie the earlier argument wins: a over b
// and c, b over c. Pure, so any thread may call it.
std::int32_t getBiggest(std::int32_t a, std::int32_t b, std::int32_t c);

#endif
