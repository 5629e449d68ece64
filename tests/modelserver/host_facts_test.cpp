/*
 * Checks the mapping from total memory in bytes to a context size: a step function that starts at
 * 2048 and stops growing at 32768.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "app/modelserver/host_facts.hpp"

using namespace tolvar::hostfacts;

namespace {

constexpr uint64_t GiB = 1073741824ULL;

TEST(ContextTable, BoundsAreStrict) {
    // Steps are probed one byte below and exactly at the bound: 8 GiB - 1 still gives 2048, 8 GiB
    // gives 4096.
    const std::pair<uint64_t, int> cases[] = {
        {0, 2048},
        {8 * GiB - 1, 2048},
        {8 * GiB, 4096},
        {12 * GiB - 1, 4096},
        {12 * GiB, 8192},
        {16 * GiB - 1, 8192},
        {16 * GiB, 16384},
        {24 * GiB - 1, 16384},
        {24 * GiB, 32768},
        {128 * GiB, 32768},
        {std::numeric_limits<uint64_t>::max(), 32768},
    };
    for (const auto& [total, ctx] : cases) EXPECT_EQ(ctxSizeForTotal(total), ctx) << total << " bytes";
}

}  // namespace
