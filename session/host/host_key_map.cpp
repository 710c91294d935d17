#include "session/host/host_key_map.h"

#include <array>

namespace {

constexpr std::array<uint16_t, HOST_KEY_MAP_SIZE> make_map() {
    std::array<uint16_t, HOST_KEY_MAP_SIZE> m{};
    for (uint16_t &code : m)
        code = HOST_KEY_NONE;
    // 4-29: A to Z.
    constexpr uint16_t letters[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                      45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
    for (int i = 0; i < 26; i++)
        m[4 + i] = letters[i];
    // 30-39: 1 to 9, then 0.
    constexpr uint16_t digits[10] = {18, 19, 20, 21, 23, 22, 26, 28, 25, 29};
    for (int i = 0; i < 10; i++)
        m[30 + i] = digits[i];
    // 40-49: Return, Escape, Backspace, Tab, Space, - = [ ] backslash.
    constexpr uint16_t editing[10] = {36, 53, 51, 48, 49, 27, 24, 33, 30, 42};
    for (int i = 0; i < 10; i++)
        m[40 + i] = editing[i];
    // 51-57: ; ' ` , . / Caps Lock.
    constexpr uint16_t punctuation[7] = {41, 39, 50, 43, 47, 44, 57};
    for (int i = 0; i < 7; i++)
        m[51 + i] = punctuation[i];
    // 58-69: F1 to F12.
    constexpr uint16_t f1[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    for (int i = 0; i < 12; i++)
        m[58 + i] = f1[i];
    // 74-82: Home, Page Up, Delete Forward, End, Page Down, Right, Left, Down, Up.
    constexpr uint16_t navigation[9] = {115, 116, 117, 119, 121, 124, 123, 125, 126};
    for (int i = 0; i < 9; i++)
        m[74 + i] = navigation[i];
    // 104-110: F13 to F19.
    constexpr uint16_t f13[7] = {105, 107, 113, 106, 64, 79, 80};
    for (int i = 0; i < 7; i++)
        m[104 + i] = f13[i];
    // 127-129: Mute, Volume Up, Volume Down.
    m[127] = 74;
    m[128] = 72;
    m[129] = 73;
    // 224-231: left Control, Shift, Option, Command; then the right ones.
    constexpr uint16_t modifiers[8] = {59, 56, 58, 55, 62, 60, 61, 54};
    for (int i = 0; i < 8; i++)
        m[224 + i] = modifiers[i];
    return m;
}

} // namespace

const std::array<uint16_t, HOST_KEY_MAP_SIZE> host_key_map = make_map();
