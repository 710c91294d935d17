// The submitted-PCM source: what blocks at 48 kHz and at other rates leave in the buffer, what a
// full buffer and an oversized submission drop, and reads of fixed-size blocks.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "include/vobrin.h"
#include "session/media/audio_buffer.h"
#include "session/media/audio_source.h"
#include "tests/session/media/sdk_log_lines.h"

namespace {

// A source switched to the submitted kind, as the first submission does.
struct Source {
    Source() : source(audio_source_create()) {
        // The kind and the operations are set together, as the calls below go through ops. It is a
        // copy of the table row, so changing kind alone would leave the earlier operations in
        // place.
        source->kind = AUDIO_SOURCE_SUBMITTED;
        source->ops = audio_source_table[AUDIO_SOURCE_SUBMITTED];
    }
    ~Source() { audio_source_destroy(&source); }
    void submit(uint32_t format, uint32_t rate, const void *pcm, uint32_t frames) {
        source->ops.submit(source, format, rate, pcm, frames);
    }
    // Null until the first submission and again after destroy, so used() may be called only while
    // a buffer exists.
    audio_pcm_buffer *buffer() { return static_cast<audio_pcm_buffer *>(audio_source_ctx(source)); }
    uint64_t used() { return buffer()->used; }
    audio_source *source;
};

// 16-bit stereo frames whose samples count up from first (so that positions can be told apart).
std::vector<int16_t> counting(uint32_t frames, int first = 0) {
    std::vector<int16_t> pcm(2 * size_t(frames));
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = int16_t(first + int(i));
    return pcm;
}

// The phase follows the index from the start of the array, so a tone fed in blocks has to be cut
// from one long array to stay continuous.
std::vector<int16_t> sine16(uint32_t frames, double rate, double hz = 1000) {
    std::vector<int16_t> pcm(2 * size_t(frames));
    for (uint32_t i = 0; i < frames; i++)
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(10000 * sin(2 * M_PI * hz * i / rate));
    return pcm;
}

// An operation may be null, here active and notify and in the empty row all six, so it has to be
// tested before it is called through the table.
TEST(AudioSourceTable, RowsHoldTheirKindsOperations) {
    const audio_source_ops &empty = audio_source_table[AUDIO_SOURCE_EMPTY];
    EXPECT_TRUE(empty.init == nullptr && empty.submit == nullptr && empty.read == nullptr &&
                empty.destroy == nullptr && empty.active == nullptr && empty.notify == nullptr);
    const audio_source_ops &pcm = audio_source_table[AUDIO_SOURCE_SUBMITTED];
    EXPECT_EQ(pcm.init, &audio_buffer_clear);
    EXPECT_EQ(pcm.submit, &resample);
    EXPECT_EQ(pcm.read, &audio_buffer_read);
    EXPECT_EQ(pcm.destroy, &audio_buffer_destroy);
    EXPECT_EQ(pcm.active, nullptr);
    EXPECT_EQ(pcm.notify, nullptr);
}

TEST(AudioBuffer, At48kHzTheBlockIsKeptAsItCame) {
    Source s;
    auto pcm = counting(480);
    s.submit(VOBRIN_PCM_S16, 48000, pcm.data(), 480);
    ASSERT_NE(s.buffer(), nullptr);
    // A 16-bit stereo frame takes 4 bytes, so 480 frames are 1,920; the float block below takes 8
    // bytes a frame and comes to 3,840.
    EXPECT_EQ(s.used(), 1920u);
    EXPECT_EQ(s.buffer()->format, uint32_t(VOBRIN_PCM_S16));
    EXPECT_EQ(memcmp(s.buffer()->data, pcm.data(), 1920), 0);

    std::vector<float> f(2 * 480, 0.25f);
    Source t;
    t.submit(VOBRIN_PCM_F32, 48000, f.data(), 480);
    EXPECT_EQ(t.used(), 3840u);
    EXPECT_EQ(t.buffer()->format, uint32_t(VOBRIN_PCM_F32));
}

TEST(AudioBuffer, OtherRatesAreConvertedToFloatFrameForFrame) {
    Source s;
    // Fifty blocks are 24,000 frames, or about 26,122 after conversion. At 8 bytes each that is
    // some 209,000 bytes, which fits the buffer, so nothing is dropped to make room.
    const uint32_t blocks = 50;
    auto pcm = sine16(480 * blocks, 44100);
    for (uint32_t i = 0; i < blocks; i++)
        s.submit(VOBRIN_PCM_S16, 44100, pcm.data() + 2 * 480 * i, 480);
    EXPECT_EQ(s.buffer()->format, uint32_t(VOBRIN_PCM_F32));
    ASSERT_EQ(s.used() % 8, 0u);
    // Every converted frame is kept, less what the converter still holds back.
    double expected = 480.0 * blocks * 48000 / 44100;
    EXPECT_LE(double(s.used() / 8), expected + 1);
    EXPECT_GE(double(s.used() / 8), expected - 600);

    // The float frames carry the sine at 1 kHz with both channels alike.
    const auto *out = reinterpret_cast<const float *>(s.buffer()->data);
    // Measures the power at 1 kHz and at 3 kHz with the Goertzel recurrence, where a and b are its
    // last two values. Summing starts at the middle, so the converter's start-up does not count.
    size_t n = s.used() / 8;
    double on = 0, off = 0;
    for (double hz : {1000.0, 3000.0}) {
        double w = 2 * M_PI * hz / 48000, c = 2 * cos(w), a = 0, b = 0;
        for (size_t i = n / 2; i < n; i++) {
            double x = out[2 * i] + c * a - b;
            b = a;
            a = x;
        }
        (hz == 1000.0 ? on : off) = a * a + b * b - c * a * b;
    }
    // A factor of 1000 in power is 30 dB between the tone and a frequency where there should be
    // none.
    EXPECT_GT(on, 1000 * off);
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
}

TEST(AudioBuffer, ARateOrFormatChangeEmptiesTheBuffer) {
    Source s;
    auto pcm = counting(480);
    for (int i = 0; i < 20; i++)
        s.submit(VOBRIN_PCM_S16, 44100, pcm.data(), 480);
    ASSERT_GT(s.used(), 0u);
    ASSERT_GT(s.buffer()->resampler->input_frames + s.used(), 0u);
    // Exactly one block may remain: audio converted to float cannot share the buffer with 16-bit
    // frames, since a single format field describes all of it. Input still waiting in the
    // converter belongs to the old rate and goes too.
    s.submit(VOBRIN_PCM_S16, 48000, pcm.data(), 480);
    EXPECT_EQ(s.used(), 1920u);
    EXPECT_EQ(s.buffer()->resampler->input_frames, 0u);
    EXPECT_EQ(s.buffer()->rate, 48000u);
    EXPECT_EQ(memcmp(s.buffer()->data, pcm.data(), 1920), 0);

    // 16-bit then float at 48 kHz: only the float block is held.
    std::vector<float> f(2 * 480, 0.5f);
    s.submit(VOBRIN_PCM_F32, 48000, f.data(), 480);
    EXPECT_EQ(s.used(), 3840u);
    EXPECT_EQ(s.buffer()->format, uint32_t(VOBRIN_PCM_F32));
    EXPECT_EQ(memcmp(s.buffer()->data, f.data(), 3840), 0);
}

TEST(AudioBuffer, AFullBufferDropsTheBlockAndTheOldestHalf) {
    Source s;
    auto big = counting(95750); // 383,000 bytes
    s.submit(VOBRIN_PCM_S16, 48000, big.data(), 95750);
    ASSERT_EQ(s.used(), 383000u);
    auto block = counting(480, 7);
    s.submit(VOBRIN_PCM_S16, 48000, block.data(), 480);
    // 383,000 + 1,920 exceeds the 384,000 bytes of the buffer, so the new block is dropped along
    // with the oldest 192,000 bytes, leaving 191,000.
    EXPECT_EQ(s.used(), 191000u);
    // What is kept is the newer end of what was held.
    EXPECT_EQ(memcmp(s.buffer()->data, reinterpret_cast<uint8_t *>(big.data()) + 192000, 191000),
              0);
    // The next block finds room.
    s.submit(VOBRIN_PCM_S16, 48000, block.data(), 480);
    EXPECT_EQ(s.used(), 192920u);
}

// Submissions larger than the buffer or than the converter's areas keep their newest audio and
// never write past what was allocated (AddressSanitizer watches).
TEST(AudioBuffer, OversizedSubmissionsKeepTheNewestAudio) {
    struct Case {
        const char *what;
        uint32_t held_frames, frames;
    };
    // Every row submits more than half the buffer, 192,000 bytes. Here the submission itself is
    // kept and older audio gives way, unlike the small block above, which was dropped.
    const Case cases[] = {
        {"exactly the buffer over 1,000 bytes held", 250, 96000},
        {"more than the buffer", 250, 200000},
        {"more than half the buffer with half held", 48000, 60000},
        {"more than half the buffer into an empty one", 0, 50000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Source s;
        auto held = counting(c.held_frames, 3);
        // Skipped when nothing is to be held, so the last row starts without any buffer and not
        // merely with an empty one.
        if (c.held_frames > 0) s.submit(VOBRIN_PCM_S16, 48000, held.data(), c.held_frames);
        auto pcm = counting(c.frames, 11);
        s.submit(VOBRIN_PCM_S16, 48000, pcm.data(), c.frames);
        uint64_t total = 4 * uint64_t(c.held_frames + c.frames);
        uint64_t expect = std::min<uint64_t>(total, AUDIO_BUFFER_SIZE);
        ASSERT_EQ(s.used(), expect);
        // The buffer ends with the submission's newest frames.
        uint64_t tail = std::min<uint64_t>(expect, 4 * uint64_t(c.frames));
        EXPECT_EQ(memcmp(s.buffer()->data + expect - tail,
                         reinterpret_cast<uint8_t *>(pcm.data()) + 4 * uint64_t(c.frames) - tail,
                         tail),
                  0);
        // Anything older that stayed comes from the end of what was held.
        uint64_t older = expect - tail;
        if (older > 0)
            EXPECT_EQ(memcmp(s.buffer()->data,
                             reinterpret_cast<uint8_t *>(held.data()) +
                                 4 * uint64_t(c.held_frames) - older,
                             older),
                      0);
    }
}

TEST(AudioBuffer, LargeSubmissionsAtOtherRatesAreConvertedInChunks) {
    struct Case {
        uint32_t rate, frames;
    };
    // Downsampling and upsampling by more than the areas hold in one go.
    for (const Case &c : {Case{44100, 60000}, Case{96000, 150000}, Case{8000, 30000}}) {
        SCOPED_TRACE(c.rate);
        Source s;
        auto pcm = sine16(c.frames, c.rate);
        s.submit(VOBRIN_PCM_S16, c.rate, pcm.data(), c.frames);
        // All three rows convert to more than the buffer holds; 60,000 frames at 44.1 kHz become
        // 65,306, or 522,448 bytes. The expected amount is therefore 384,000 each time, less up to
        // 600 frames held back by the converter.
        double converted = double(c.frames) * 48000 / c.rate;
        uint64_t expect = std::min<uint64_t>(uint64_t(converted) * 8, AUDIO_BUFFER_SIZE);
        EXPECT_EQ(s.used() % 8, 0u);
        EXPECT_LE(s.used(), expect + 8);
        EXPECT_GE(s.used() + 8 * 600, expect);
    }
}

TEST(AudioBuffer, ReadsTakeWholeBlocksOnly) {
    Source s;
    auto pcm = counting(750); // 3,000 bytes
    s.submit(VOBRIN_PCM_S16, 48000, pcm.data(), 750);
    // Large enough for 960 float frames, so it would hold the block in either format.
    std::vector<uint8_t> out(8 * 960, 0xEE);
    uint32_t format = 0;
    // A block of 960 frames needs 3,840 bytes and 3,000 are held. The read returns 6000, takes
    // nothing and leaves the output alone, but still reports the format.
    EXPECT_EQ(audio_buffer_read(s.buffer(), &format, out.data(), 960), 6000);
    EXPECT_EQ(format, uint32_t(VOBRIN_PCM_S16));
    EXPECT_EQ(s.used(), 3000u);
    EXPECT_EQ(out[0], 0xEE);

    // Starts at 1500 because the first 750 frames used the values 0 to 1499, so the two
    // submissions form one unbroken count.
    auto more = counting(960, 1500);
    s.submit(VOBRIN_PCM_S16, 48000, more.data(), 960);
    ASSERT_EQ(s.used(), 6840u);
    // Returns 0 and takes 3,840 of 6,840 bytes: all 3,000 of the first submission and 840 of the
    // second. The remaining 3,000 move to the front of the buffer.
    EXPECT_EQ(audio_buffer_read(s.buffer(), &format, out.data(), 960), 0);
    EXPECT_EQ(s.used(), 3000u);
    EXPECT_EQ(memcmp(out.data(), pcm.data(), 3000), 0);
    EXPECT_EQ(memcmp(out.data() + 3000, more.data(), 840), 0);
    EXPECT_EQ(memcmp(s.buffer()->data, reinterpret_cast<uint8_t *>(more.data()) + 840, 3000), 0);
}

TEST(AudioBuffer, AfterDestroyNothingIsHeldUntilTheNextSubmission) {
    Source s;
    auto pcm = counting(960);
    s.submit(VOBRIN_PCM_S16, 48000, pcm.data(), 960);
    s.source->ops.destroy(s.source, 0);
    EXPECT_EQ(s.source->ctx, nullptr);
    s.source->ops.destroy(s.source, 0); // twice is harmless
    // Without a buffer init succeeds and creates none, and the read below gives the same 6000 as
    // when too little audio is held.
    EXPECT_EQ(s.source->ops.init(s.source, 0), 0);
    EXPECT_EQ(s.source->ctx, nullptr);
    uint32_t format = 0;
    std::vector<uint8_t> out(4 * 960);
    EXPECT_EQ(s.source->ops.read(audio_source_ctx(s.source), &format, out.data(), 960), 6000);

    s.submit(VOBRIN_PCM_S16, 48000, pcm.data(), 480);
    ASSERT_NE(s.buffer(), nullptr);
    EXPECT_EQ(s.used(), 1920u);
    // With a buffer present, init empties it but keeps it, which is why used() can still be called
    // afterwards.
    EXPECT_EQ(s.source->ops.init(s.source, 0), 0);
    EXPECT_EQ(s.used(), 0u);
}

TEST(AudioBuffer, WithoutAConverterOnly48kHzIsKeptAndOneLineSaysWhy) {
    SdkLogLines log;
    // This setting is shared by every source in the process, so it is put back before the first
    // check, and a failed assertion cannot leave it changed for other tests.
    audio_resampler_converter = 1000; // no such converter
    Source s;
    auto pcm = counting(480);
    for (int i = 0; i < 10; i++)
        s.submit(VOBRIN_PCM_S16, 44100, pcm.data(), 480);
    audio_resampler_converter = 1; // SRC_SINC_MEDIUM_QUALITY
    EXPECT_EQ(s.used(), 0u);
    // Audio at 48 kHz does not pass through the converter, so the same source accepts it after ten
    // failed submissions.
    s.submit(VOBRIN_PCM_S16, 48000, pcm.data(), 480);
    EXPECT_EQ(s.used(), 1920u);
    auto errors = log.take_errors();
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(errors[0].rfind("* resample/src_new[", 0), 0u) << errors[0];
}

// libsamplerate takes ratios from 1/256 to 256. To reach 48 kHz, 8000 needs a ratio of 6, but 100
// needs 480 and 20,000,000 about 1/417, so both are refused; 0 gives no ratio at all.
TEST(AudioBuffer, RatesTheConverterTakes) {
    for (uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 192000u})
        EXPECT_TRUE(audio_rate_convertible(rate)) << rate;
    for (uint32_t rate : {0u, 1u, 100u, 20000000u})
        EXPECT_FALSE(audio_rate_convertible(rate)) << rate;
}

} // namespace
