// The usages guests send as the host's key codes, and the keys those reach on this platform.
#include "session/host/host_key_map.h"

#include <gtest/gtest.h>

#include <map>

#include "CoreGraphics/cg_event_record.h"

namespace {

// Walks the whole table by index and not by the expected pairs, so a usage that gains a code
// without being listed here fails just as one with a wrong code does. Usage 4 expects code 0, so a
// zero entry stands for a key and not for a gap.
TEST(HostKeyMap, EveryUsage) {
    const std::map<size_t, uint16_t> mapped = {
        {4, 0},    {5, 11},   {6, 8},     {7, 2},     {8, 14},    {9, 3},     {10, 5},   {11, 4},
        {12, 34},  {13, 38},  {14, 40},   {15, 37},   {16, 46},   {17, 45},   {18, 31},  {19, 35},
        {20, 12},  {21, 15},  {22, 1},    {23, 17},   {24, 32},   {25, 9},    {26, 13},  {27, 7},
        {28, 16},  {29, 6},   {30, 18},   {31, 19},   {32, 20},   {33, 21},   {34, 23},  {35, 22},
        {36, 26},  {37, 28},  {38, 25},   {39, 29},   {40, 36},   {41, 53},   {42, 51},  {43, 48},
        {44, 49},  {45, 27},  {46, 24},   {47, 33},   {48, 30},   {49, 42},   {51, 41},  {52, 39},
        {53, 50},  {54, 43},  {55, 47},   {56, 44},   {57, 57},   {58, 122},  {59, 120}, {60, 99},
        {61, 118}, {62, 96},  {63, 97},   {64, 98},   {65, 100},  {66, 101},  {67, 109}, {68, 103},
        {69, 111}, {74, 115}, {75, 116},  {76, 117},  {77, 119},  {78, 121},  {79, 124}, {80, 123},
        {81, 125}, {82, 126}, {104, 105}, {105, 107}, {106, 113}, {107, 106}, {108, 64}, {109, 79},
        {110, 80}, {127, 74}, {128, 72},  {129, 73},  {224, 59},  {225, 56},  {226, 58}, {227, 55},
        {228, 62}, {229, 60}, {230, 61},  {231, 54},
    };
    for (size_t usage = 0; usage < HOST_KEY_MAP_SIZE; usage++) {
        // A usage absent from the pairs, such as 50 or 70, has to hold HOST_KEY_NONE.
        auto it = mapped.find(usage);
        EXPECT_EQ(host_key_map[usage], it == mapped.end() ? HOST_KEY_NONE : it->second)
            << "usage " << usage;
    }
}

// Compares the two tables in both directions: a code that the display's table lacks fails the
// first loop, and a display key that no usage produces fails the second. Adding a new code to one
// table alone therefore breaks this test.
TEST(HostKeyMap, EveryMappedKeyReachesAKeyOfTheDisplay) {
    for (size_t usage = 0; usage < HOST_KEY_MAP_SIZE; usage++) {
        uint16_t code = host_key_map[usage];
        if (code == HOST_KEY_NONE) continue;
        bool found = false;
        for (const vcg_key &k : vcg_key_table())
            found = found || k.mac == code;
        EXPECT_TRUE(found) << "usage " << usage << " code " << code;
    }
    // And nothing else: the posting table has no key that no usage reaches.
    for (const vcg_key &k : vcg_key_table()) {
        bool reached = false;
        for (uint16_t code : host_key_map)
            reached = reached || code == k.mac;
        EXPECT_TRUE(reached) << k.mac;
    }
}

} // namespace
