#pragma once
// The keyboard usages that guests send (USB HID keyboard page) as the host's virtual key codes,
// for input posted to the host's desktop.
#include <stddef.h>
#include <stdint.h>

#include <array>

constexpr size_t HOST_KEY_MAP_SIZE = 300;
constexpr uint16_t HOST_KEY_NONE = 0xFFFF; // a usage without a key here (the keypad among them)

// Indexed by usage (0 to 299).
extern const std::array<uint16_t, HOST_KEY_MAP_SIZE> host_key_map;
