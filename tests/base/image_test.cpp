/*
 * Checks an image codec, a crop function and a zlib wrapper, mostly against something other than
 * themselves: the zlib library, file layouts read field by field, or pictures whose pixels tell
 * their position. Encoded output goes through take, which copies it and frees the original, and is
 * then split or decoded again. The byte helpers and chunk functions let tests build and damage PNG
 * files by hand. In the failure tests a log capture is opened before the call, and the returned
 * null and the logged lines are compared.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/image.h"
#include "base/memory.h"
#include "fixtures/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// PNG stores its numbers big-endian. The cast comes before the shift because a byte of 0x80 or
// more shifted left by 24 does not fit a signed int.
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

// size by reference: it is read after the call that fills it, in whichever order the
// arguments are evaluated.
Bytes take(uint8_t *buf, const uint64_t &size) {
    // Null, the answer of a refused call, becomes an empty vector. Otherwise the caller owns the
    // buffer, so it is copied and handed to ZVK_Free.
    if (buf == nullptr) return {};
    Bytes out(buf, buf + size);
    ZVK_Free(buf);
    return out;
}

// The same seed gives the same noise on every run. Alpha is random too, so a lossless codec that
// dropped or premultiplied it would show.
Bytes random_rgba(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes img(size_t(w) * h * 4);
    for (auto &b : img)
        b = uint8_t(rng());
    return img;
}

// Pixel (x, y) holds R = x, G = y, so a crop shows where it was cut.
Bytes coordinates(uint32_t w, uint32_t h) {
    Bytes img(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *p = &img[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 7;
            p[3] = 255;
        }
    return img;
}

struct Chunk {
    std::string type;
    Bytes data;
};

// Splits a PNG into chunks, checking every CRC with zlib.
std::vector<Chunk> png_chunks(const Bytes &png) {
    // EXPECT is used, not ASSERT, since ASSERT needs a function that returns void.
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<Chunk> out;
    EXPECT_GE(png.size(), 8u);
    EXPECT_EQ(memcmp(png.data(), sig, 8), 0);
    size_t at = 8;
    // A chunk takes 12 bytes besides its data: length, type and CRC, 4 each. A length that runs
    // past the file ends the loop, and the check of at after it then fails.
    while (at + 12 <= png.size()) {
        uint32_t len = be32(&png[at]);
        if (at + 12 + len > png.size()) break;
        Chunk c{std::string(reinterpret_cast<const char *>(&png[at + 4]), 4),
                Bytes(png.begin() + at + 8, png.begin() + at + 8 + len)};
        // The CRC covers type and data but not the length, hence the start at at + 4 and the count
        // of len + 4.
        uLong crc = crc32(0, &png[at + 4], len + 4);
        EXPECT_EQ(crc, be32(&png[at + 8 + len])) << c.type;
        out.push_back(c);
        at += 12 + len;
    }
    EXPECT_EQ(at, png.size());
    return out;
}

void put_be32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// type must hold at least four characters, as exactly four are copied. Type and data are joined
// first so that one CRC call covers both, while the length stays outside it.
void add_chunk(Bytes &png, const char *type, const Bytes &data) {
    put_be32(png, uint32_t(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put_be32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

TEST(Image, PngRoundTripOfATinyImage) {
    // The third pixel is blue with alpha 0; its colour has to come back too, so fully transparent
    // pixels may not be cleared.
    const uint8_t img[16] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4};
    uint64_t size = 0;
    uint8_t *png = ZVK_CompressImage(ZVK_IMAGE_PNG, img, 2, 2, &size);
    ASSERT_NE(png, nullptr);
    Bytes file = take(png, size);
    auto chunks = png_chunks(file);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    const Bytes &ihdr = chunks[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(&ihdr[0]), 2u);
    EXPECT_EQ(be32(&ihdr[4]), 2u);
    // Bit depth 8 and colour type 6, which is truecolour with alpha.
    EXPECT_EQ(ihdr[8], 8);
    EXPECT_EQ(ihdr[9], 6);

    int32_t w = 0, h = 0;
    uint8_t *back = ZVK_DecompressImage(file.data(), int32_t(file.size()), &w, &h);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(memcmp(back, img, 16), 0);
    ZVK_Free(back);
}

TEST(Image, PngRoundTripIsExactAndInflatesWithZlib) {
    Bytes img = random_rgba(37, 11, 5);
    uint64_t size = 0;
    Bytes file = take(ZVK_CompressImage(ZVK_IMAGE_PNG, img.data(), 37, 11, &size), size);
    auto chunks = png_chunks(file);
    ASSERT_EQ(chunks.size(), 3u);

    // zlib itself inflates the image data: one filter byte plus 37 x 4 bytes per row.
    const Bytes &idat = chunks[1].data;
    // 11 rows of 149 bytes make 1639. uncompress sets raw_len to what it wrote, so together with
    // Z_OK the check after it rules out a stream that is too short or too long.
    Bytes raw(11 * (1 + 37 * 4));
    uLongf raw_len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_len, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(raw_len, raw.size());
    // Each row starts with its filter type, at offsets 0, 149, 298 and so on; PNG defines types 0
    // to 4.
    for (size_t row = 0; row < 11; row++)
        EXPECT_LE(raw[row * (1 + 37 * 4)], 4);

    int32_t w = 0, h = 0;
    uint8_t *back = ZVK_DecompressImage(file.data(), int32_t(file.size()), &w, &h);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(w, 37);
    ASSERT_EQ(h, 11);
    EXPECT_EQ(Bytes(back, back + img.size()), img);
    ZVK_Free(back);
}

// The low byte is dropped, not rounded: 0x56ef must give 0x56, though scaling by 255 / 65535 would
// round to 0x57.
TEST(Image, SixteenBitPngKeepsTheHighBytes) {
    // A 2 x 1 RGBA image with 16-bit samples, built with zlib.
    const uint16_t samples[8] = {0x12ab, 0x34cd, 0x56ef, 0xff01, 0x0080, 0x80ff, 0xfe00, 0x0001};
    Bytes raw = {0}; // filter none
    for (uint16_t s : samples) {
        raw.push_back(uint8_t(s >> 8));
        raw.push_back(uint8_t(s));
    }
    // compressBound gives room for the worst case; compress then sets zlen to the real length and
    // the vector is cut to it, since the unused rest would end up in the IDAT chunk.
    Bytes z(compressBound(raw.size()));
    uLongf zlen = z.size();
    ASSERT_EQ(compress(z.data(), &zlen, raw.data(), raw.size()), Z_OK);
    z.resize(zlen);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put_be32(ihdr, 2);
    put_be32(ihdr, 1);
    ihdr.insert(ihdr.end(), {16, 6, 0, 0, 0});
    add_chunk(png, "IHDR", ihdr);
    add_chunk(png, "IDAT", z);
    add_chunk(png, "IEND", {});

    int32_t w = 0, h = 0;
    uint8_t *img = ZVK_DecompressImage(png.data(), int32_t(png.size()), &w, &h);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(img[i], samples[i] >> 8) << i;
    ZVK_Free(img);
}

TEST(Image, BmpIsA24BitFileWithTheAlphaDropped) {
    // Width 3 gives 9 bytes a row plus 3 of padding, width 4 gives exactly 12 and none, so both
    // files are 54 + 2 x 12 = 78 bytes.
    for (uint32_t w : {3u, 4u}) {
        SCOPED_TRACE(w);
        Bytes img = random_rgba(w, 2, w);
        img[3] = 0;   // a transparent pixel keeps its colour
        img[7] = 128; // so does a translucent one
        uint64_t size = 0;
        Bytes bmp = take(ZVK_CompressImage(ZVK_IMAGE_BMP, img.data(), w, 2, &size), size);
        ASSERT_EQ(bmp.size(), 78u);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        EXPECT_EQ(le32(&bmp[2]), 78u);
        // The pixels start at 54, after a file header of 14 bytes and an info header of 40.
        EXPECT_EQ(le32(&bmp[10]), 54u);
        EXPECT_EQ(le32(&bmp[14]), 40u);
        EXPECT_EQ(le32(&bmp[18]), w);
        // A positive height means that the rows run from bottom to top.
        EXPECT_EQ(le32(&bmp[22]), 2u);
        EXPECT_EQ(le16(&bmp[26]), 1);
        EXPECT_EQ(le16(&bmp[28]), 24);
        EXPECT_EQ(le32(&bmp[30]), 0u);
        // Rows bottom to top in B, G, R order, each padded to 12 bytes.
        for (uint32_t y = 0; y < 2; y++)
            for (uint32_t x = 0; x < w; x++) {
                const uint8_t *src = &img[(y * w + x) * 4];
                // Row y of the source is row 1 - y of the file: pixel (1, 0) is at 54 + 12 + 3 =
                // 69.
                const uint8_t *dst = &bmp[54 + (1 - y) * 12 + x * 3];
                EXPECT_EQ(dst[0], src[2]);
                EXPECT_EQ(dst[1], src[1]);
                EXPECT_EQ(dst[2], src[0]);
            }

        int32_t dw = 0, dh = 0;
        uint8_t *back = ZVK_DecompressImage(bmp.data(), int32_t(bmp.size()), &dw, &dh);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(dw, int32_t(w));
        EXPECT_EQ(dh, 2);
        for (size_t i = 0; i < img.size(); i++)
            EXPECT_EQ(back[i], i % 4 == 3 ? 255 : img[i]) << i;
        ZVK_Free(back);
    }
}

TEST(Image, JpegIsAWholeFile) {
    Bytes img(16 * 8 * 4);
    for (size_t i = 0; i < img.size(); i += 4) {
        img[i] = 200;
        img[i + 1] = 40;
        img[i + 2] = 90;
        img[i + 3] = 0; // alpha is not stored
    }
    uint64_t size = 0;
    Bytes jpg = take(ZVK_CompressImage(ZVK_IMAGE_JPEG, img.data(), 16, 8, &size), size);
    ASSERT_GE(jpg.size(), 4u);
    // ff d8 opens a JPEG and ff d9 closes it, so an output cut short would fail here.
    EXPECT_EQ(jpg[0], 0xff);
    EXPECT_EQ(jpg[1], 0xd8);
    EXPECT_EQ(jpg[jpg.size() - 2], 0xff);
    EXPECT_EQ(jpg[jpg.size() - 1], 0xd9);

    int32_t w = 0, h = 0;
    uint8_t *back = ZVK_DecompressImage(jpg.data(), int32_t(jpg.size()), &w, &h);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    // JPEG is lossy, so even a flat colour is allowed to be off by 6. Alpha went in as 0 and comes
    // back as 255, since the file has no place for it.
    for (size_t i = 0; i < img.size(); i += 4) {
        EXPECT_NEAR(back[i], 200, 6);
        EXPECT_NEAR(back[i + 1], 40, 6);
        EXPECT_NEAR(back[i + 2], 90, 6);
        EXPECT_EQ(back[i + 3], 255);
    }
    ZVK_Free(back);
}

TEST(Image, CompressRefusals) {
    Bytes img = random_rgba(4, 4, 1);
    // The image has only 4 x 4 pixels, so the oversized cases must be refused before pixels are
    // read. 0x80000000 is one more than a signed 32-bit int can hold, and 65536 x 65536 is 2^32
    // pixels.
    struct Case {
        const char *name;
        uint32_t method;
        const uint8_t *image;
        uint32_t w, h;
    } cases[] = {
        {"unknown method 4", 4, img.data(), 4, 4},
        {"unknown method 0", 0, img.data(), 4, 4},
        {"jpeg of no image", ZVK_IMAGE_JPEG, nullptr, 4, 4},
        {"jpeg of width 0", ZVK_IMAGE_JPEG, img.data(), 0, 4},
        {"jpeg of height 0", ZVK_IMAGE_JPEG, img.data(), 4, 0},
        {"png of no image", ZVK_IMAGE_PNG, nullptr, 4, 4},
        {"bmp of no image", ZVK_IMAGE_BMP, nullptr, 4, 4},
        // Sizes that stb's int arithmetic cannot hold.
        {"png wider than int", ZVK_IMAGE_PNG, img.data(), 0x80000000u, 1},
        {"bmp too large", ZVK_IMAGE_BMP, img.data(), 65536, 65536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        uint64_t size = 99;
        EXPECT_EQ(ZVK_CompressImage(c.method, c.image, c.w, c.h, &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"ZVK_CompressImage: 'stbi_write_xxx_to_func' failed"});
    }
}

TEST(Image, DecodesGif) {
    // 1 x 1, two-colour global palette (red, black), pixel index 0.
    const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0, 0, 0,  0,
                           0,   ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 1, 0, ';'};
    int32_t w = 0, h = 0;
    uint8_t *img = ZVK_DecompressImage(gif, sizeof gif, &w, &h);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(img[0], 0xff);
    EXPECT_EQ(img[1], 0);
    EXPECT_EQ(img[2], 0);
    EXPECT_EQ(img[3], 0xff);
    ZVK_Free(img);
}

TEST(Image, DecodeFailures) {
    const char garbage[] = "certainly not an image";
    const char pnm[] = "P6\n1 1\n255\n\x01\x02\x03"; // a format outside the four
    // Garbage and the foreign format log two lines, the decoder's reason and the general failure.
    // The last three, with no usable size or no data, log only the general one.
    struct Case {
        const char *name;
        const void *data;
        int32_t size;
        bool reason; // stb names a reason before the failure line
    } cases[] = {
        {"garbage", garbage, int32_t(sizeof garbage), true},
        {"other format", pnm, int32_t(sizeof pnm - 1), true},
        {"negative size", garbage, -5, false},
        {"size 0", garbage, 0, false},
        {"no data", nullptr, 10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        int32_t w = -1, h = -1;
        EXPECT_EQ(ZVK_DecompressImage(c.data, c.size, &w, &h), nullptr);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.reason ? 2u : 1u);
        if (c.reason) {
            // rfind with position 0 tests for a prefix; the wording of the reason is left open.
            EXPECT_EQ(lines[0].rfind("ZVK_DecompressImage: ", 0), 0u);
        }
        EXPECT_EQ(lines.back(), "ZVK_DecompressImage: 'stbi_load_from_memory' failed");
    }
}

// A Huffman table that declares more than 256 codes would overflow the decoder's table.
TEST(Image, JpegWithAnOversizedHuffmanTableIsRefused) {
    Bytes img = random_rgba(8, 8, 2);
    uint64_t size = 0;
    Bytes jpg = take(ZVK_CompressImage(ZVK_IMAGE_JPEG, img.data(), 8, 8, &size), size);
    size_t dht = 0;
    for (size_t i = 2; i + 1 < jpg.size(); i++)
        if (jpg[i] == 0xff && jpg[i + 1] == 0xc4) {
            dht = i;
            break;
        }
    ASSERT_NE(dht, 0u);
    // The table's 16 counts, one for each code length, follow 2 marker bytes, 2 length bytes and 1
    // class byte, hence dht + 5. All set to 255 they declare 4080 codes.
    for (size_t k = 0; k < 16; k++)
        jpg[dht + 5 + k] = 0xff; // 16 x 255 codes

    LogCapture log;
    int32_t w = 0, h = 0;
    EXPECT_EQ(ZVK_DecompressImage(jpg.data(), int32_t(jpg.size()), &w, &h), nullptr);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"ZVK_DecompressImage: bad DHT header",
                                        "ZVK_DecompressImage: 'stbi_load_from_memory' failed"}));
}

// Image-data chunks of no bytes are legal and carry nothing; ones that come before any image data
// once made the decoder copy into a buffer it had not made yet.
TEST(Image, EmptyImageDataChunksDecodeAsIfAbsent) {
    Bytes img = random_rgba(16, 16, 5);
    uint64_t size = 0;
    Bytes png = take(ZVK_CompressImage(ZVK_IMAGE_PNG, img.data(), 16, 16, &size), size);
    std::vector<Chunk> chunks = png_chunks(png);
    ASSERT_EQ(chunks.front().type, "IHDR");
    Bytes padded(png.begin(), png.begin() + 8);
    size_t first_empty = 0;
    // Rebuilds the file with an empty IDAT on both sides of the real one: IHDR, empty, data,
    // empty, IEND. first_empty keeps the offset of the first, 8 + 25 = 33; 0 can stand for unset
    // because the signature already fills 8 bytes.
    for (const Chunk &c : chunks) {
        if (c.type == "IDAT" && first_empty == 0) first_empty = padded.size();
        if (c.type == "IDAT") add_chunk(padded, "IDAT", {});
        add_chunk(padded, c.type.c_str(), c.data);
        if (c.type == "IDAT") add_chunk(padded, "IDAT", {});
    }
    int32_t w = 0, h = 0;
    uint8_t *out = ZVK_DecompressImage(padded.data(), int32_t(padded.size()), &w, &h);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(memcmp(out, img.data(), img.size()), 0);
    ZVK_Free(out);
    // One that ends inside that first empty chunk, after its type: no image.
    Bytes cut(padded.begin(), padded.begin() + first_empty + 8);
    // The cut file has 33 + 8 = 41 bytes: length and type of the empty chunk are there, its CRC is
    // not.
    EXPECT_EQ(ZVK_DecompressImage(cut.data(), int32_t(cut.size()), &w, &h), nullptr);
}

// A chunk that declares more bytes than the file has is refused before the decoder sizes its
// buffer from it: a few bytes declaring 2 GB of image data once had it allocate 2 GB.
TEST(Image, PngChunkPastTheEndIsRefused) {
    Bytes img = random_rgba(16, 16, 6);
    uint64_t size = 0;
    Bytes png = take(ZVK_CompressImage(ZVK_IMAGE_PNG, img.data(), 16, 16, &size), size);
    size_t idat = 0;
    for (size_t at = 8; at + 8 <= png.size(); at += 12 + be32(&png[at]))
        if (memcmp(&png[at + 4], "IDAT", 4) == 0) {
            idat = at;
            break;
        }
    ASSERT_NE(idat, 0u);
    // The second value is the near miss, one byte more than follows the chunk's length and type.
    // With the chunk at 33 in a file of 1000 bytes, 959 follow and 960 are declared. The first
    // turns negative when read as a signed 32-bit number.
    for (uint32_t declared : {0x80000000u, uint32_t(png.size() - idat - 7)}) {
        Bytes bad = png;
        bad[idat] = uint8_t(declared >> 24);
        bad[idat + 1] = uint8_t(declared >> 16);
        bad[idat + 2] = uint8_t(declared >> 8);
        bad[idat + 3] = uint8_t(declared);
        LogCapture log;
        int32_t w = 0, h = 0;
        EXPECT_EQ(ZVK_DecompressImage(bad.data(), int32_t(bad.size()), &w, &h), nullptr);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"ZVK_DecompressImage: PNG chunk past the end",
                                            "ZVK_DecompressImage: 'stbi_load_from_memory' failed"}))
            << declared;
    }
}

// Damaged files are refused or decoded, never read or written out of bounds (the sanitizer
// build checks every access).
TEST(Image, DamagedFilesNeverBreakTheDecoder) {
    Bytes img = random_rgba(16, 16, 9);
    const uint8_t gif[] = {'G', 'I',  'F', '8', '9', 'a', 2, 0,    2,    0,    0x80, 0,
                           0,   0xff, 0,   0,   0,   0,   0, ',',  0,    0,    0,    0,
                           2,   0,    2,   0,   0,   2,   3, 0x84, 0x1d, 0x05, 0,    ';'};
    std::vector<Bytes> files = {Bytes(gif, gif + sizeof gif)};
    for (uint32_t method : {ZVK_IMAGE_PNG, ZVK_IMAGE_JPEG}) {
        uint64_t size = 0;
        files.push_back(take(ZVK_CompressImage(method, img.data(), 16, 16, &size), size));
    }
    LogCapture log;
    std::mt19937 rng(4);
    for (const Bytes &file : files) {
        ASSERT_FALSE(file.empty());
        // Each round overwrites 1 to 8 bytes and, about one time in four, also cuts the file to a
        // length between 1 and its size, so the decoder is never given an empty buffer. The fixed
        // seed makes the rounds repeatable.
        for (int round = 0; round < 400; round++) {
            Bytes damaged = file;
            for (uint32_t k = 1 + rng() % 8; k > 0; k--)
                damaged[rng() % damaged.size()] = uint8_t(rng());
            if (rng() % 4 == 0) damaged.resize(1 + rng() % damaged.size());
            int32_t w = 0, h = 0;
            uint8_t *out = ZVK_DecompressImage(damaged.data(), int32_t(damaged.size()), &w, &h);
            // Either result is fine, as damage can leave a file that still decodes. Only an image
            // that is returned has to have a positive size.
            if (out != nullptr) {
                EXPECT_GT(w, 0);
                EXPECT_GT(h, 0);
                ZVK_Free(out);
            }
        }
    }
}

TEST(Image, CropTable) {
    // The expected cuts fit this rule: the target keeps its shape and is shrunk, never enlarged,
    // until it lies inside the image, and the cut is centred. 200 x 400 on 100 x 100 is divided by
    // 4 into 50 x 100, leaving 50 spare columns, so x0 is 25. 50 x 50 already fits and stays. A
    // target side of 0 keeps the whole image side. Odd remainders round down: 3 spare rows give y0
    // = 1, with 2 cut below.
    struct Case {
        const char *name;
        uint32_t w, h, tw, th;
        uint32_t want_w, want_h, x0, y0; // want_w 0: nothing cut
    } cases[] = {
        {"cover a taller target", 100, 100, 200, 400, 50, 100, 25, 0},
        {"shrink to the centre", 100, 100, 50, 50, 50, 50, 25, 25},
        {"same size", 100, 100, 100, 100, 0, 0, 0, 0},
        {"fractional scale", 100, 100, 150, 300, 50, 100, 25, 0},
        {"odd remainder cut at the right", 101, 100, 100, 100, 100, 100, 0, 0},
        {"odd remainder cut at the bottom", 60, 63, 60, 60, 60, 60, 0, 1},
        {"width not cut", 100, 200, 0, 50, 100, 50, 0, 75},
        {"height not cut", 120, 80, 20, 0, 20, 80, 50, 0},
        {"both not cut", 100, 100, 0, 0, 0, 0, 0, 0},
        {"wider source", 200, 100, 100, 100, 100, 100, 50, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img = coordinates(c.w, c.h);
        // Both go in and out: the call reads the source size here and writes the size of the cut,
        // or leaves both alone when it returns null.
        uint32_t w = c.w, h = c.h;
        uint8_t *out = ZVK_CropImage(img.data(), c.tw, c.th, &w, &h);
        if (c.want_w == 0) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            continue;
        }
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(w, c.want_w);
        ASSERT_EQ(h, c.want_h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const uint8_t *p = &out[(size_t(y) * w + x) * 4];
                ASSERT_EQ(p[0], uint8_t(c.x0 + x)) << x << "," << y;
                ASSERT_EQ(p[1], uint8_t(c.y0 + y)) << x << "," << y;
            }
        ZVK_Free(out);
    }

    // An empty image has nothing to cut (and nothing to divide by).
    uint32_t w = 0, h = 10;
    Bytes img = coordinates(1, 1);
    EXPECT_EQ(ZVK_CropImage(img.data(), 5, 5, &w, &h), nullptr);
    EXPECT_EQ(w, 0u);
    w = 10;
    h = 0;
    EXPECT_EQ(ZVK_CropImage(img.data(), 5, 5, &w, &h), nullptr);
}

TEST(Zlib, InteroperatesWithZlib) {
    std::mt19937 rng(3);
    // Three ways are tried: our stream into zlib, zlib's level 9 output into our decoder, and our
    // stream into our decoder. With n = 0 the stream must still be a real one that unpacks to
    // nothing.
    for (size_t n : {size_t(0), size_t(1), size_t(1000), size_t(200000)}) {
        SCOPED_TRACE(n);
        Bytes data(n);
        // Compressible but not trivial: small random symbols.
        for (auto &b : data)
            b = uint8_t(rng() % 16);

        uint64_t size = 0;
        uint8_t *ours = ZVK_Compress(data.data(), int32_t(n), &size);
        ASSERT_NE(ours, nullptr);
        Bytes stream = take(ours, size);
        EXPECT_EQ(stream[0] & 0x0f, 8); // deflate
        // One spare byte, so a stream that unpacks to n + 1 bytes shows up in len, and data() is
        // not null when n is 0.
        Bytes plain(n + 1);
        uLongf len = plain.size();
        ASSERT_EQ(uncompress(plain.data(), &len, stream.data(), stream.size()), Z_OK);
        ASSERT_EQ(len, n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));

        Bytes theirs(compressBound(n));
        uLongf tlen = theirs.size();
        ASSERT_EQ(compress2(theirs.data(), &tlen, data.data(), n, 9), Z_OK);
        uint8_t *back = ZVK_Decompress(theirs.data(), int32_t(tlen), &size);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(take(back, size), data);

        back = ZVK_Decompress(stream.data(), int32_t(stream.size()), &size);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(take(back, size), data);
    }
}

TEST(Zlib, Failures) {
    const char garbage[] = "this is not a zlib stream";
    {
        LogCapture log;
        uint64_t size = 99;
        EXPECT_EQ(ZVK_Decompress(garbage, int32_t(sizeof garbage), &size), nullptr);
        EXPECT_EQ(size, 0u);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("ZVK_Decompress: ", 0), 0u);
        EXPECT_EQ(lines[1], "ZVK_Decompress: 'stbi_zlib_decode_malloc' failed");
    }
    {
        // A stream cut short.
        Bytes data(5000, 'a');
        for (size_t i = 0; i < data.size(); i += 7)
            data[i] = uint8_t(i);
        uint64_t size = 0;
        Bytes stream = take(ZVK_Compress(data.data(), int32_t(data.size()), &size), size);
        // Opened after the compression, so it holds only lines of the decode.
        LogCapture log;
        size = 99;
        EXPECT_EQ(ZVK_Decompress(stream.data(), int32_t(stream.size() / 2), &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(log.contains("ZVK_Decompress: 'stbi_zlib_decode_malloc' failed"));
    }
    // A size of 0 or -1 is turned down with the general line alone, without a reason, as in the
    // image decoder's table. Compress differs: the test above has it accept 0 bytes, while -1 is
    // refused below.
    for (int32_t bad : {-1, 0}) {
        LogCapture log;
        uint64_t size = 99;
        EXPECT_EQ(ZVK_Decompress(garbage, bad, &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"ZVK_Decompress: 'stbi_zlib_decode_malloc' failed"});
    }
    LogCapture log;
    uint64_t size = 99;
    EXPECT_EQ(ZVK_Compress(garbage, -1, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ZVK_Compress: 'stbi_zlib_compress' failed"});
}

} // namespace
