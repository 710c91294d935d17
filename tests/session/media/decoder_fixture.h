#pragma once
// Driving a decoder kind as the client video thread does: init at a key frame, decode each body
// (a private copy, since decoding writes it) into a frame-queue slot.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "fixtures/codec/h26x_vectors.h"
#include "session/media/decoder.h"

namespace dectest {

// A frame-queue slot, filled with a canary.
struct Slot {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[DECODER_FRAME_SLOT_SIZE]};
    Slot() { fill(); }
    void fill() { memset(bytes.get(), 0xA5, DECODER_FRAME_SLOT_SIZE); }
    VobrinFrame *frame() { return reinterpret_cast<VobrinFrame *>(bytes.get()); }
    const VobrinFrame &header() const {
        return *reinterpret_cast<const VobrinFrame *>(bytes.get());
    }
    bool untouched() const {
        for (size_t i = 0; i < DECODER_FRAME_SLOT_SIZE; i++)
            if (bytes[i] != 0xA5) return false;
        return true;
    }
};

// A body of exactly its size on the heap, so that a read past its end is caught.
struct Body {
    uint8_t *data;
    int32_t length;
    explicit Body(const std::vector<uint8_t> &bytes)
        : data(static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()))),
          length(static_cast<int32_t>(bytes.size())) {
        if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    }
    ~Body() { free(data); }
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
};

// The record of a body's first unit, as the client's search gives it.
inline nal_info first_unit(const uint8_t *data, int32_t length) {
    nal_info n{0, 0, 0, 0, 0, -1};
    h26x_find_nal(data, length, &n);
    return n;
}

// A small stream of either codec, the default of most decoder tests.
inline h26x::Settings small(h26x::Codec codec = h26x::Codec::H264) {
    h26x::Settings s;
    s.codec = codec;
    s.width = 320;
    s.height = 240;
    s.frames = 6;
    if (codec == h26x::Codec::HEVC) s.preset = "ultrafast";
    return s;
}

struct Decoder {
    decoder_kind kind;
    void *ctx = nullptr;
    uint8_t codec = 0;
    explicit Decoder(uint32_t index = VOBRIN_DECODER_SOFTWARE) : kind(decoder_table[index]) {}
    ~Decoder() { kind.destroy(&ctx); }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    int32_t init(const std::vector<uint8_t> &key) {
        kind.destroy(&ctx);
        Body body(key);
        nal_info first = first_unit(body.data, body.length);
        codec = first.codec;
        return kind.init(&ctx, body.data, body.length, &first, 0);
    }
    int32_t decode(const std::vector<uint8_t> &bytes, VobrinFrame *frame, uint32_t *size) {
        Body body(bytes);
        nal_info hint{codec, 0, 0, 0, 0, -1};
        return kind.decode(ctx, body.data, body.length, frame, size, &hint);
    }
};

// A damaged copy of a frame, as a peer or the network may deliver it: truncated, bits flipped,
// start codes inserted or a run of bytes overwritten.
inline std::vector<uint8_t> mutate(const std::vector<uint8_t> &frame, std::mt19937 &rng) {
    std::vector<uint8_t> out = frame;
    switch (rng() % 4) {
    case 0: // truncated
        out.resize(rng() % (out.size() + 1));
        break;
    case 1: { // bit flips
        int flips = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < flips && !out.empty(); i++)
            out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
    }
    case 2: { // start codes inserted, of either length, followed by a random header
        int count = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < count; i++) {
            std::vector<uint8_t> code =
                rng() % 2 ? std::vector<uint8_t>{0, 0, 1} : std::vector<uint8_t>{0, 0, 0, 1};
            code.push_back(static_cast<uint8_t>(rng()));
            out.insert(out.begin() + static_cast<long>(rng() % (out.size() + 1)), code.begin(),
                       code.end());
        }
        break;
    }
    default: // bytes overwritten with a run
        if (!out.empty()) {
            size_t at = rng() % out.size(), n = 1 + rng() % 64;
            for (size_t i = at; i < out.size() && i < at + n; i++)
                out[i] = static_cast<uint8_t>(rng());
        }
        break;
    }
    return out;
}

} // namespace dectest
