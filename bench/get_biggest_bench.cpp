// One call of getBiggest against one call of std::max({a, b, c}), over 4096
// triples in each of four orders.

#include "get_biggest.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

std::int32_t maxOfThree(std::int32_t a, std::int32_t b, std::int32_t c);

namespace {

using Pick = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t);

constexpr std::size_t kTriples = 4096;

struct Triple {
    std::int32_t a;
    std::int32_t b;
    std::int32_t c;
};

enum class Order : std::uint8_t { random, ascending, descending, equal };

std::vector<Triple> makeTriples(Order order)
{
    // A fixed seed: the same triples on every run, so that runs compare.
    std::mt19937 generator(21); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::uniform_int_distribution<std::int32_t> anyValue;
    std::uniform_int_distribution<std::int32_t> step(1, 1000);
    std::vector<Triple> triples(kTriples);
    for (Triple& t : triples) {
        const std::int32_t x = anyValue(generator) / 2;
        switch (order) {
        case Order::random:
            t = {anyValue(generator), anyValue(generator), anyValue(generator)};
            break;
        case Order::ascending:
            t = {x, x + step(generator), x + 1000 + step(generator)};
            break;
        case Order::descending:
            t = {x + 1000 + step(generator), x + step(generator), x};
            break;
        case Order::equal:
            t = {x, x, x};
            break;
        }
    }
    return triples;
}

bool allAgree(const std::vector<Triple>& triples)
{
    return std::all_of(triples.begin(), triples.end(), [](const Triple& t) {
        return getBiggest(t.a, t.b, t.c) == maxOfThree(t.a, t.b, t.c);
    });
}

void pickFromEveryTriple(benchmark::State& state, Pick pick, const std::vector<Triple>& triples)
{
    while (state.KeepRunning()) {
        for (const Triple& t : triples) {
            benchmark::DoNotOptimize(pick(t.a, t.b, t.c));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * triples.size()));
}

} // namespace

int main(int argc, char** argv)
{
    const std::array<std::pair<const char*, Order>, 4> orders = {{
        {"random", Order::random},
        {"ascending", Order::ascending},
        {"descending", Order::descending},
        {"equal", Order::equal},
    }};
    const std::array<std::pair<const char*, Pick>, 2> picks = {{
        {"getBiggest", getBiggest},
        {"std::max", maxOfThree},
    }};
    for (const auto& [orderName, order] : orders) {
        const std::vector<Triple> triples = makeTriples(order);
        if (!allAgree(triples)) {
            std::cerr << "get_biggest_bench: getBiggest and std::max disagree on the " << orderName
                      << " triples\n";
            return 1;
        }
        for (const auto& [pickName, pick] : picks) {
            // Each benchmark keeps a copy of its name and of the triples it is
            // given. The name goes as a C string, which Google Benchmark takes
            // whether it asks for one (1.7) or for a std::string (1.9).
            const std::string label = std::string(pickName) + "/" + orderName;
            const char* name = label.c_str();
            benchmark::RegisterBenchmark(name, pickFromEveryTriple, pick, triples);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
