// Decoders of one kind on several client video threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "tests/session/media/decoder_fixture.h"

namespace {

using dectest::Decoder;
using dectest::Slot;
using dectest::small;

// Both reference decodes finish before a thread starts, so the threads share only data they read.
// Each has its own slot, decoder and mismatch counter.
TEST(VtDecoderConcurrency, TwoDecodersOnTwoThreads) {
    const h26x::Stream &a = h26x::encode(small());
    const h26x::Stream &b = h26x::encode(small(h26x::Codec::HEVC));
    std::vector<h26x::Picture> ref_a = h26x::reference_decode(a), ref_b = h26x::reference_decode(b);
    auto run = [](const h26x::Stream *stream, const std::vector<h26x::Picture> *ref,
                  int *mismatches) {
        Slot slot;
        for (int round = 0; round < 3; round++) {
            // A new decoder per round lets creation and teardown overlap with the other thread's
            // decoding too.
            Decoder d;
            if (d.init(stream->frames[0]) != 0) {
                (*mismatches)++;
                continue;
            }
            for (size_t i = 0; i < stream->frames.size(); i++) {
                uint32_t size = 0;
                // The picture is compared only when decode returned 0, because || stops at the
                // first failure. A frame adds one at the most.
                if (d.decode(stream->frames[i], slot.frame(), &size) != 0 ||
                    !h26x::frame_mismatch(slot.bytes.get(), (*ref)[i]).empty())
                    (*mismatches)++;
            }
        }
    };
    int bad_a = 0, bad_b = 0;
    std::thread ta(run, &a, &ref_a, &bad_a), tb(run, &b, &ref_b, &bad_b);
    ta.join();
    tb.join();
    // Read after both joins, so plain ints are enough.
    EXPECT_EQ(bad_a, 0);
    EXPECT_EQ(bad_b, 0);
}

} // namespace
