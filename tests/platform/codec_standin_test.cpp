// The codec stand-ins: CoreFoundation ownership, CoreMedia descriptions and buffers, CoreVideo
// pixel buffers, and decompression sessions over libavcodec, as the decoders rely on them.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CoreVideo.h"
#include "VideoToolbox/VideoToolbox.h"
#include "fixtures/codec/h26x_vectors.h"

namespace {

// --- CoreFoundation ---

TEST(CoreFoundation, CreateGivesOneReferenceAndReleaseFreesAtZero) {
    int32_t v = 7;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    EXPECT_EQ(CFGetRetainCount(n), 1);
    CFRetain(n);
    EXPECT_EQ(CFGetRetainCount(n), 2);
    CFRelease(n);
    EXPECT_EQ(CFGetRetainCount(n), 1);
    CFRelease(n); // freed: LeakSanitizer sees nothing left
}

TEST(CoreFoundationDeathTest, ReleaseOfNullEndsTheProcess) {
    // Runs in a child process whose error output must match the pattern; the parentheses are
    // escaped because the pattern is a regular expression.
    EXPECT_DEATH(CFRelease(nullptr), "CFRelease\\(NULL\\)");
}

TEST(CoreFoundation, DictionaryWithTypeCallbacksRetainsKeysAndValuesAndReleasesReplacedOnes) {
    // A capacity of 0 sets no limit. The type callbacks make the dictionary retain what it holds
    // and compare keys by value.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = CFStringCreateWithCString(nullptr, "width", kCFStringEncodingUTF8);
    int32_t a = 1, b = 2;
    CFNumberRef first = CFNumberCreate(nullptr, kCFNumberSInt32Type, &a);
    CFNumberRef second = CFNumberCreate(nullptr, kCFNumberSInt32Type, &b);
    CFDictionarySetValue(d, key, first);
    // One reference is the test's and one the dictionary's.
    EXPECT_EQ(CFGetRetainCount(key), 2);
    EXPECT_EQ(CFGetRetainCount(first), 2);
    CFDictionarySetValue(d, key, second);
    EXPECT_EQ(CFGetRetainCount(first), 1) << "the replaced value is released";
    EXPECT_EQ(CFGetRetainCount(second), 2);
    EXPECT_EQ(CFGetRetainCount(key), 2) << "the key is kept once";
    EXPECT_EQ(CFDictionaryGetCount(d), 1);
    // Get gives no reference.
    EXPECT_EQ(CFDictionaryGetValue(d, key), second);
    EXPECT_EQ(CFGetRetainCount(second), 2);
    // Keys match by text, not only by address.
    CFStringRef same = CFStringCreateWithCString(nullptr, "width", kCFStringEncodingUTF8);
    EXPECT_TRUE(CFDictionaryContainsKey(d, same));
    CFRelease(same);
    // Ends the dictionary's hold on the key and on the second number. The first was let go when it
    // was replaced, so each of the three is back to the test's own reference.
    CFRelease(d);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    EXPECT_EQ(CFGetRetainCount(second), 1);
    CFRelease(key);
    CFRelease(first);
    CFRelease(second);
}

TEST(CoreFoundation, DictionaryWithoutCallbacksKeepsPointersUnretained) {
    // Without callbacks, keys are compared by address, which works here because the key is a
    // constant with a single address. The values have to outlive their entries.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    int32_t v = 3;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    CFDictionarySetValue(d, kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder, n);
    EXPECT_EQ(CFGetRetainCount(n), 1);
    EXPECT_EQ(CFDictionaryGetValue(
                  d, kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder),
              n);
    // Must not release the number, as the dictionary never retained it; the count is still 1 at
    // the end.
    CFDictionaryRemoveValue(d, kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder);
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
    CFRelease(d);
    EXPECT_EQ(CFGetRetainCount(n), 1);
    CFRelease(n);
}

TEST(CoreFoundation, StaticKeysHoldTheirNameAndBooleansAreSingletons) {
    EXPECT_STREQ(
        CFStringGetCStringPtr(kCMSampleAttachmentKey_DisplayImmediately, kCFStringEncodingUTF8),
        "kCMSampleAttachmentKey_DisplayImmediately");
    // Immortal objects survive any number of releases.
    for (int i = 0; i < 3; i++) {
        // These releases have no matching retain and would free an ordinary object.
        CFRelease(kCFBooleanTrue);
        CFRelease(kCMSampleAttachmentKey_NotSync);
    }
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
}

TEST(CoreFoundation, NumbersConvertBetweenIntegerAndFloatWhenExact) {
    struct Case {
        CFNumberType from;
        double value;
        CFNumberType to;
        bool exact;
        double read;
    };
    // A conversion that loses something returns false but still stores a value. 1.5 reads as 1,
    // and 5000000000 keeps its low 32 bits: 5000000000 - 4294967296 = 705032704. The table holds
    // doubles, which represent all these values exactly.
    const Case cases[] = {
        {kCFNumberSInt32Type, 2500000, kCFNumberFloat64Type, true, 2500000},
        {kCFNumberFloat64Type, 250000.0, kCFNumberSInt32Type, true, 250000},
        {kCFNumberFloat64Type, 1.5, kCFNumberSInt32Type, false, 1},
        {kCFNumberSInt64Type, 5000000000.0, kCFNumberSInt32Type, false,
         static_cast<double>(static_cast<int32_t>(5000000000LL))},
        {kCFNumberSInt32Type, -1, kCFNumberSInt64Type, true, -1},
    };
    for (const Case &c : cases) {
        CFNumberRef n;
        // CFNumberCreate reads as many bytes as the type says, so the pointer has to lead to a
        // variable of just that type.
        if (c.from == kCFNumberFloat64Type) {
            n = CFNumberCreate(nullptr, c.from, &c.value);
        } else if (c.from == kCFNumberSInt64Type) {
            int64_t v = static_cast<int64_t>(c.value);
            n = CFNumberCreate(nullptr, c.from, &v);
        } else {
            int32_t v = static_cast<int32_t>(c.value);
            n = CFNumberCreate(nullptr, c.from, &v);
        }
        double read;
        bool exact;
        // The same holds for reading: the number is written in the size of the requested type and
        // only then widened to double for the comparison.
        if (c.to == kCFNumberFloat64Type) {
            exact = CFNumberGetValue(n, c.to, &read);
        } else if (c.to == kCFNumberSInt64Type) {
            int64_t v;
            exact = CFNumberGetValue(n, c.to, &v);
            read = static_cast<double>(v);
        } else {
            int32_t v;
            exact = CFNumberGetValue(n, c.to, &v);
            read = v;
        }
        EXPECT_EQ(exact, c.exact) << c.value;
        EXPECT_EQ(read, c.read) << c.value;
        CFRelease(n);
    }
}

TEST(CoreFoundation, ArraysRetainWithTypeCallbacks) {
    int32_t v = 1;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    const void *values[] = {n, kCFBooleanTrue};
    CFArrayRef retaining = CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
    CFArrayRef plain = CFArrayCreate(nullptr, values, 2, nullptr);
    // Only the array with callbacks added a reference. If the plain one released the number on its
    // way out, the count checked below would be too low.
    EXPECT_EQ(CFGetRetainCount(n), 2);
    EXPECT_EQ(CFArrayGetCount(retaining), 2);
    EXPECT_EQ(CFArrayGetValueAtIndex(plain, 1), kCFBooleanTrue);
    CFRelease(retaining);
    CFRelease(plain);
    EXPECT_EQ(CFGetRetainCount(n), 1);
    CFRelease(n);
}

// --- CoreMedia ---

struct SetCase {
    // Printed with a failed check to tell which row it was.
    const char *name;
    bool hevc;
    std::vector<std::vector<uint8_t>> sets;
    // Bytes of the length in front of each unit in a sample; 1, 2 and 4 are accepted.
    int length_size;
    OSStatus status;
};

TEST(CoreMedia, FormatDescriptionsCheckCountTypesAndLengthSize) {
    // The first byte carries the type. For H.264 it is the low five bits: 0x67 gives 7, an SPS,
    // and 0x68 gives 8, a PPS. For HEVC it is the six bits above the lowest: 0x40, 0x42 and 0x44
    // give 32, 33 and 34, which are VPS, SPS and PPS.
    const std::vector<uint8_t> sps{0x67, 0x64, 0x00, 0x1f}, pps{0x68, 0xee}, vps{0x40, 0x01, 0x0c},
        hsps{0x42, 0x01, 0x01}, hpps{0x44, 0x01, 0xc1};
    const OSStatus bad = kCMFormatDescriptionError_InvalidParameter;
    // H.264 needs an SPS and then at least one PPS, and HEVC needs VPS, SPS and PPS in that order.
    // The slice 0x65 has type 5 and is no PPS. An HEVC unit header takes two bytes, so a VPS of
    // one byte cannot even hold its header.
    const SetCase cases[] = {
        {"h264", false, {sps, pps}, 4, noErr},
        {"h264 length 1", false, {sps, pps}, 1, noErr},
        {"h264 length 2", false, {sps, pps}, 2, noErr},
        {"h264 length 3", false, {sps, pps}, 3, bad},
        {"h264 length 0", false, {sps, pps}, 0, bad},
        {"h264 one set", false, {sps}, 4, bad},
        {"h264 swapped", false, {pps, sps}, 4, bad},
        {"h264 empty pps", false, {sps, {}}, 4, bad},
        {"h264 slice as pps", false, {sps, {0x65, 0x88}}, 4, bad},
        {"h264 second pps", false, {sps, pps, pps}, 4, noErr},
        {"hevc", true, {vps, hsps, hpps}, 4, noErr},
        {"hevc two sets", true, {vps, hsps}, 4, bad},
        {"hevc order", true, {hsps, vps, hpps}, 4, bad},
        {"hevc one-byte vps", true, {{0x40}, hsps, hpps}, 4, bad},
        {"hevc h264 sets", true, {sps, pps, pps}, 4, bad},
    };
    for (const SetCase &c : cases) {
        std::vector<const uint8_t *> ptrs;
        std::vector<size_t> sizes;
        for (const auto &s : c.sets) {
            // data() of an empty vector may or may not be null, so the empty set is pinned to a
            // null pointer with size 0.
            ptrs.push_back(s.empty() ? nullptr : s.data());
            sizes.push_back(s.size());
        }
        CMFormatDescriptionRef desc = nullptr;
        OSStatus st =
            c.hevc
                ? CMVideoFormatDescriptionCreateFromHEVCParameterSets(nullptr, ptrs.size(),
                                                                      ptrs.data(), sizes.data(),
                                                                      c.length_size, nullptr, &desc)
                : CMVideoFormatDescriptionCreateFromH264ParameterSets(
                      nullptr, ptrs.size(), ptrs.data(), sizes.data(), c.length_size, &desc);
        EXPECT_EQ(st, c.status) << c.name;
        if (st != noErr) {
            EXPECT_EQ(desc, nullptr) << c.name;
            continue;
        }
        EXPECT_EQ(CMFormatDescriptionGetMediaSubType(desc),
                  c.hevc ? kCMVideoCodecType_HEVC : kCMVideoCodecType_H264);
        // The sets are copies, read back in order, and an index past the count is refused.
        size_t count = 0;
        int length = 0;
        const uint8_t *p = nullptr;
        size_t size = 0;
        // Both getters have the same signature, so one pointer serves both codecs and the checks
        // below are written once.
        auto get = c.hevc ? CMVideoFormatDescriptionGetHEVCParameterSetAtIndex
                          : CMVideoFormatDescriptionGetH264ParameterSetAtIndex;
        // Index 1 exists in each accepted row, as the shortest of them has two sets.
        ASSERT_EQ(get(desc, 1, &p, &size, &count, &length), noErr) << c.name;
        EXPECT_EQ(count, c.sets.size());
        EXPECT_EQ(length, c.length_size);
        EXPECT_EQ(std::vector<uint8_t>(p, p + size), c.sets[1]);
        // Equal bytes at another address show that the description does not point into the
        // caller's memory.
        EXPECT_NE(p, c.sets[1].data());
        EXPECT_NE(get(desc, c.sets.size(), &p, &size, nullptr, nullptr), noErr);
        // The seam shows the last description's sets.
        ASSERT_EQ(vobrin_cm_last_parameter_set_count(), c.sets.size());
        // The first call passes no buffer and only returns the size; the second fills a buffer of
        // that size.
        std::vector<uint8_t> seam(vobrin_cm_last_parameter_set(0, nullptr, 0));
        vobrin_cm_last_parameter_set(0, seam.data(), seam.size());
        EXPECT_EQ(seam, c.sets[0]);
        CFRelease(desc);
    }
}

TEST(CoreMedia, BlockBufferWrapsCallerMemoryWithoutCopyingWritingOrFreeingIt) {
    uint8_t memory[64];
    // Each byte holds its own index, so a wrong offset or a stray write shows up as a wrong
    // number.
    for (int i = 0; i < 64; i++)
        memory[i] = static_cast<uint8_t>(i);
    CMBlockBufferRef bb = nullptr;
    // The null allocator says that the block's memory is not to be freed with the buffer. That is
    // required here, because the memory is on the stack.
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, memory + 8, 32, kCFAllocatorNull, nullptr,
                                                 0, 32, 0, &bb),
              noErr);
    char *p = nullptr;
    size_t total = 0;
    ASSERT_EQ(CMBlockBufferGetDataPointer(bb, 0, nullptr, &total, &p), noErr);
    EXPECT_EQ(p, reinterpret_cast<char *>(memory + 8));
    EXPECT_EQ(total, 32u);
    EXPECT_EQ(CMBlockBufferGetDataLength(bb), 32u);
    uint8_t copy[4];
    // Offset 28 plus 4 bytes ends exactly at the length of 32. The first byte copied is memory[8 +
    // 28], so its value is 36.
    EXPECT_EQ(CMBlockBufferCopyDataBytes(bb, 28, 4, copy), noErr);
    EXPECT_EQ(copy[0], 36);
    EXPECT_NE(CMBlockBufferCopyDataBytes(bb, 30, 4, copy), noErr) << "past the end";
    CMBlockBufferRef bad = nullptr;
    // Offset 8 plus length 32 reaches 40 in a block of 32 bytes.
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, memory, 32, kCFAllocatorNull, nullptr, 8,
                                                 32, 0, &bad),
              kCMBlockBufferBadLengthParameterErr);
    EXPECT_EQ(bad, nullptr);

    // A sample over it retains the block; sizes beyond the data are refused.
    CMSampleBufferRef sb = nullptr;
    size_t too_big = 33;
    EXPECT_EQ(CMSampleBufferCreate(nullptr, bb, true, nullptr, nullptr, nullptr, 1, 0, nullptr, 1,
                                   &too_big, &sb),
              kCMSampleBufferError_ArrayTooSmall);
    size_t size = 32;
    ASSERT_EQ(CMSampleBufferCreate(nullptr, bb, true, nullptr, nullptr, nullptr, 1, 0, nullptr, 1,
                                   &size, &sb),
              noErr);
    EXPECT_EQ(CFGetRetainCount(bb), 2);
    EXPECT_EQ(CMSampleBufferGetTotalSampleSize(sb), 32u);
    // Without the create flag the sample reports that it has no attachments; with it, the array is
    // made with one dictionary per sample.
    EXPECT_EQ(CMSampleBufferGetSampleAttachmentsArray(sb, false), nullptr);
    CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sb, true);
    ASSERT_EQ(CFArrayGetCount(attachments), 1);
    // The array hands out const pointers, but its dictionaries are mutable and attachments are set
    // in place. They belong to the sample and are not released here.
    auto dict = static_cast<CFMutableDictionaryRef>(
        const_cast<void *>(CFArrayGetValueAtIndex(attachments, 0)));
    CFDictionarySetValue(dict, kCMSampleAttachmentKey_DisplayImmediately, kCFBooleanTrue);
    EXPECT_EQ(CMSampleBufferGetSampleAttachmentsArray(sb, true), attachments) << "made once";
    CFRelease(sb);
    // The sample gave back its reference to the block.
    EXPECT_EQ(CFGetRetainCount(bb), 1);
    CFRelease(bb);
    // Runs after both buffers are gone, so it also covers what their release might have done to
    // the memory.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(memory[i], i);
}

// --- CoreVideo ---

TEST(CoreVideo, PlanarBuffersGiveBothPlanesOneAlignedStride) {
    // An alignment of 0 means that no attribute is passed. The row value is the stride expected
    // for both planes.
    struct Case {
        size_t w, h, alignment;
        size_t row, uv_w, uv_h;
    };
    // Strides are rounded up to a multiple of 64 by default: 1366 becomes 22 * 64 = 1408, while
    // 1920 already is one. An alignment of 2048 turns 1920 into 2048. Odd sizes round up when
    // halved, so 1365 by 767 has 683 by 384 chroma samples.
    const Case cases[] = {
        {1920, 1080, 0, 1920, 960, 540}, {1366, 768, 0, 1408, 683, 384},
        {1365, 767, 0, 1408, 683, 384},  {1920, 1080, 2048, 2048, 960, 540},
        {64, 2, 0, 64, 32, 1},
    };
    for (const Case &c : cases) {
        CFMutableDictionaryRef attrs = nullptr;
        CFNumberRef alignment = nullptr;
        if (c.alignment != 0) {
            int32_t a = static_cast<int32_t>(c.alignment);
            alignment = CFNumberCreate(nullptr, kCFNumberSInt32Type, &a);
            attrs = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
            CFDictionarySetValue(attrs, kCVPixelBufferBytesPerRowAlignmentKey, alignment);
        }
        CVPixelBufferRef pb = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, c.w, c.h,
                                      kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, attrs, &pb),
                  kCVReturnSuccess);
        EXPECT_EQ(CVPixelBufferGetPlaneCount(pb), 2u);
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(pb, 0), c.w);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(pb, 0), c.h);
        EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(pb, 0), c.row) << c.w;
        // A chroma sample has two bytes, so 683 of them take 1366 bytes and fit the luma stride of
        // 1408.
        EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(pb, 1), c.row) << c.w;
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(pb, 1), c.uv_w);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(pb, 1), c.uv_h);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(CVPixelBufferGetBaseAddressOfPlane(pb, 1)) % 64, 0u);
        // Planes 0 and 1 exist; an index past them gives null.
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 2), nullptr);
        CVPixelBufferRelease(pb);
        if (attrs != nullptr) {
            // The dictionary had retained the number, so the test releases its own reference to
            // each.
            CFRelease(attrs);
            CFRelease(alignment);
        }
    }
}

TEST(CoreVideo, PackedBuffersWithExtendedPixelsAndLocks) {
    CFMutableDictionaryRef attrs = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    int32_t two = 2, eight = 8;
    CFNumberRef n2 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &two);
    CFNumberRef n8 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &eight);
    CFDictionarySetValue(attrs, kCVPixelBufferExtendedPixelsLeftKey, n8);
    CFDictionarySetValue(attrs, kCVPixelBufferExtendedPixelsRightKey, n8);
    CFDictionarySetValue(attrs, kCVPixelBufferExtendedPixelsTopKey, n2);
    CFDictionarySetValue(attrs, kCVPixelBufferExtendedPixelsBottomKey, n2);
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 100, 50, kCVPixelFormatType_422YpCbCr8, attrs, &pb),
              kCVReturnSuccess);
    size_t l, r, t, b;
    CVPixelBufferGetExtendedPixels(pb, &l, &r, &t, &b);
    // 8 left, 8 right, 2 above and 2 below.
    EXPECT_EQ(l + r + t + b, 20u);
    // The extended pixels are not part of the reported width, though they do widen the rows.
    EXPECT_EQ(CVPixelBufferGetWidth(pb), 100u);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(pb), 256u) << "116 pixels of 2 bytes, aligned to 64";
    EXPECT_FALSE(CVPixelBufferIsPlanar(pb));
    EXPECT_EQ(CVPixelBufferGetPlaneCount(pb), 0u);
    // 50 rows plus 2 above and 2 below are 54 rows of 256 bytes, at least 13824 bytes.
    EXPECT_GE(CVPixelBufferGetDataSize(pb), 256u * 54);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    EXPECT_EQ(vobrin_cv_lock_count(pb), 1);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    // The one lock has already been undone, so a second unlock is refused.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly),
              kCVReturnInvalidArgument);
    CVPixelBufferRelease(pb);
    // Extended pixels on planar buffers are not offered.
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 100, 50, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                  attrs, &pb),
              kCVReturnInvalidPixelBufferAttributes);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 100, 50, 0x61626364, nullptr, &pb),
              kCVReturnInvalidPixelFormat);
    CFRelease(attrs);
    CFRelease(n2);
    CFRelease(n8);
}

TEST(CoreVideo, BuffersOverCallerBytesReportAnyGeometryAndCallTheRelease) {
    static int released;
    // A static keeps its value when the test is repeated in one process, so the count is reset on
    // each run.
    released = 0;
    // Exactly 10 rows of 1000 pixels with 4 bytes each.
    std::vector<uint8_t> bytes(4000 * 10);
    CVPixelBufferRef pb = nullptr;
    // The release callback is a plain C function pointer, so the lambda captures nothing and
    // reaches the counter through its refcon.
    ASSERT_EQ(CVPixelBufferCreateWithBytes(
                  nullptr, 1000, 10, kCVPixelFormatType_32BGRA, bytes.data(), 4000,
                  [](void *refcon, const void *) { *static_cast<int *>(refcon) += 1; }, &released,
                  nullptr, &pb),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(pb), bytes.data());
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(pb), 4000u);
    CVPixelBufferRelease(pb);
    // Called once, with the last reference. The bytes remain the vector's own.
    EXPECT_EQ(released, 1);
    // 1001 pixels of 4 bytes need 4004 bytes, more than the row of 4000.
    EXPECT_EQ(CVPixelBufferCreateWithBytes(nullptr, 1001, 10, kCVPixelFormatType_32BGRA,
                                           bytes.data(), 4000, nullptr, nullptr, nullptr, &pb),
              kCVReturnInvalidSize);

    // The chroma plane starts after 10 luma rows of 2048 bytes. With its 5 rows the picture takes
    // 30720 of the 40000 bytes.
    void *planes[2] = {bytes.data(), bytes.data() + 2048 * 10};
    size_t widths[2] = {1920, 960}, heights[2] = {10, 5}, rows[2] = {2048, 2048};
    ASSERT_EQ(CVPixelBufferCreateWithPlanarBytes(
                  nullptr, 1920, 10, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, 0, 2,
                  planes, widths, heights, rows, nullptr, nullptr, nullptr, &pb),
              kCVReturnSuccess);
    // The caller's stride is kept, though 960 chroma samples need only 1920 bytes.
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(pb, 1), 2048u);
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(pb, 1), planes[1]);
    CVPixelBufferRelease(pb);
}

// --- VideoToolbox decompression ---

struct Decoded {
    // Stays 0 when a decode is refused without a callback.
    int calls = 0;
    // Starts at a value other than noErr, so a callback that never ran cannot pass for a success.
    OSStatus status = 1;
    OSType format = 0;
    size_t width = 0, height = 0;
    VTDecodeInfoFlags flags = 0;
    void *frame_refcon = nullptr;
};

// The session's output callback. It finds its Decoded through the refcon of the frame and not of
// the session, so each decode can have a record of its own. Without a picture, format and size
// become 0. The picture is only looked at and not retained.
void record(void *, void *frame_refcon, OSStatus status, VTDecodeInfoFlags flags,
            CVImageBufferRef pb, CMTime, CMTime) {
    auto *d = static_cast<Decoded *>(frame_refcon);
    d->calls++;
    d->status = status;
    d->flags = flags;
    d->frame_refcon = frame_refcon;
    d->format = pb != nullptr ? CVPixelBufferGetPixelFormatType(pb) : 0;
    d->width = pb != nullptr ? CVPixelBufferGetWidth(pb) : 0;
    d->height = pb != nullptr ? CVPixelBufferGetHeight(pb) : 0;
}

// The description and length-prefixed samples of a stream, made with the fixture's splitter.
struct Prepared {
    CMFormatDescriptionRef desc = nullptr;
    std::vector<std::vector<uint8_t>> samples;
    // Releases the description even when an assertion leaves the test early. A copy would hold the
    // same pointer and release it a second time, so the struct is passed by reference.
    ~Prepared() {
        if (desc != nullptr) CFRelease(desc);
    }
};

// Splits each frame into its units, gathers the parameter sets for the description and turns the
// slices into one sample per frame. It returns nothing because the assertion at its end needs a
// void function.
void prepare(const h26x::Stream &stream, Prepared &out) {
    bool hevc = stream.settings.codec == h26x::Codec::HEVC;
    std::vector<std::vector<uint8_t>> sets;
    for (const auto &frame : stream.frames) {
        std::vector<uint8_t> sample;
        for (const auto &u : h26x::split(frame.data(), frame.size())) {
            int type = hevc ? h26x::hevc_type(u) : h26x::h264_type(u);
            // Leaves out the start code, which the length prefix replaces.
            const uint8_t *payload = frame.data() + u.offset + u.start_len;
            size_t size = u.size - u.start_len;
            // HEVC types 32 to 34 are VPS, SPS and PPS; H.264 types 7 and 8 are SPS and PPS.
            bool is_set = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
            bool is_slice = hevc ? type < 32 : (type == 1 || type == 5);
            // Takes the first three sets for HEVC and the first two for H.264, in stream order;
            // later ones are passed over. The description checks that order.
            if (is_set && sets.size() < (hevc ? 3u : 2u))
                sets.emplace_back(payload, payload + size);
            // Parameter sets and other units that are not slices stay out of the sample.
            if (!is_slice) continue;
            // Writes the size as four bytes, highest first: 300 becomes 0, 0, 1, 44. The width has
            // to match the length size of 4 given to the description below.
            for (int s = 24; s >= 0; s -= 8)
                sample.push_back(static_cast<uint8_t>(size >> s));
            sample.insert(sample.end(), payload, payload + size);
        }
        out.samples.push_back(std::move(sample));
    }
    std::vector<const uint8_t *> ptrs;
    std::vector<size_t> sizes;
    for (const auto &s : sets) {
        ptrs.push_back(s.data());
        sizes.push_back(s.size());
    }
    // The counts are fixed at 3 and 2, so the stream must have supplied all its sets by now.
    OSStatus st = hevc ? CMVideoFormatDescriptionCreateFromHEVCParameterSets(
                             nullptr, 3, ptrs.data(), sizes.data(), 4, nullptr, &out.desc)
                       : CMVideoFormatDescriptionCreateFromH264ParameterSets(
                             nullptr, 2, ptrs.data(), sizes.data(), 4, &out.desc);
    ASSERT_EQ(st, noErr);
}

// Wraps the bytes without copying them and decodes them as one sample. The return value is that of
// the decode call itself; the outcome for the picture arrives in d through the callback.
OSStatus decode_sample(VTDecompressionSessionRef s, CMFormatDescriptionRef desc,
                       std::vector<uint8_t> &bytes, Decoded &d) {
    CMBlockBufferRef bb = nullptr;
    CMSampleBufferRef sb = nullptr;
    EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, bytes.data(), bytes.size(),
                                                 kCFAllocatorNull, nullptr, 0, bytes.size(), 0,
                                                 &bb),
              noErr);
    size_t size = bytes.size();
    EXPECT_EQ(CMSampleBufferCreate(nullptr, bb, true, nullptr, nullptr, desc, 1, 0, nullptr, 1,
                                   &size, &sb),
              noErr);
    // With flags 0 the decode is synchronous: the callback has run when the call returns, so d and
    // the bytes need to live only that long.
    OSStatus st = VTDecompressionSessionDecodeFrame(s, sb, 0, &d, nullptr);
    CFRelease(sb);
    CFRelease(bb);
    return st;
}

TEST(VideoToolbox, DecodesSynchronouslyOnePictureOrOneErrorPerFrame) {
    h26x::Settings settings;
    settings.width = 320;
    settings.height = 240;
    settings.frames = 4;
    Prepared p;
    prepare(h26x::encode(settings), p);
    // A failed assertion in prepare() returns only from prepare(), so the description is checked
    // again here.
    ASSERT_NE(p.desc, nullptr);
    // The session's refcon stays null because record() does not use it.
    VTDecompressionOutputCallbackRecord cb{record, nullptr};
    VTDecompressionSessionRef s = nullptr;
    // Compared as a difference, so the test does not depend on the count being 0 at the start.
    int64_t live = vobrin_vt_live_sessions();
    ASSERT_EQ(VTDecompressionSessionCreate(nullptr, p.desc, nullptr, nullptr, &cb, &s), noErr);
    EXPECT_EQ(vobrin_vt_live_sessions(), live + 1);
    for (auto &sample : p.samples) {
        // A new record for each frame, so one call means exactly one for this frame.
        Decoded d;
        std::vector<uint8_t> before = sample;
        ASSERT_EQ(decode_sample(s, p.desc, sample, d), noErr);
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.status, noErr);
        EXPECT_EQ(d.frame_refcon, &d);
        EXPECT_EQ(d.format, static_cast<OSType>(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange));
        EXPECT_EQ(d.width, 320u);
        EXPECT_EQ(d.height, 240u);
        EXPECT_EQ(sample, before) << "the sample is not written";
    }
    // Bytes that are no slice: an error and no picture, and the call itself succeeds.
    std::vector<uint8_t> junk{0, 0, 0, 4, 0x65, 0xff, 0xff, 0xff};
    Decoded d;
    EXPECT_EQ(decode_sample(s, p.desc, junk, d), noErr);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, kVTVideoDecoderBadDataErr);
    EXPECT_EQ(d.format, 0u);
    EXPECT_EQ(d.flags & kVTDecodeInfo_FrameDropped, kVTDecodeInfo_FrameDropped);
    // The seam: a refused call without a callback, then a callback with the status.
    vobrin_vt_fail_next_decode(kVTInvalidSessionErr, 0);
    Decoded refused;
    EXPECT_EQ(decode_sample(s, p.desc, p.samples[1], refused), kVTInvalidSessionErr);
    EXPECT_EQ(refused.calls, 0);
    vobrin_vt_fail_next_decode(kVTVideoDecoderMalfunctionErr, 1);
    Decoded failed;
    EXPECT_EQ(decode_sample(s, p.desc, p.samples[1], failed), noErr);
    EXPECT_EQ(failed.calls, 1);
    EXPECT_EQ(failed.status, kVTVideoDecoderMalfunctionErr);
    Decoded after;
    // Uses the first frame, which needs no earlier picture, so the failed decodes before it cannot
    // affect the result.
    EXPECT_EQ(decode_sample(s, p.desc, p.samples[0], after), noErr);
    EXPECT_EQ(after.status, noErr) << "the seam fails one decode only";
    CFRelease(s);
    // The release was the last one and ended the session.
    EXPECT_EQ(vobrin_vt_live_sessions(), live);
}

TEST(VideoToolbox, SessionCreationRefusesWhatItCannotDecode) {
    h26x::Settings settings;
    settings.width = 320;
    settings.height = 240;
    // One frame is enough, because only the description is used and nothing is decoded.
    settings.frames = 1;
    Prepared p;
    prepare(h26x::encode(settings), p);
    VTDecompressionOutputCallbackRecord cb{record, nullptr};
    VTDecompressionSessionRef s = nullptr;
    // A session without a callback would have nowhere to deliver its pictures and is refused, as
    // is one without a description below.
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, p.desc, nullptr, nullptr, nullptr, &s),
              kVTParameterErr);
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, nullptr, nullptr, nullptr, &cb, &s),
              kVTParameterErr);
    // Hardware required where the system has none for the codec.
    CFMutableDictionaryRef selection = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFDictionarySetValue(selection,
                         kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder,
                         kCFBooleanTrue);
    // 0 makes the system report no hardware decoder for the codec. The -1 below lifts that again,
    // and the same specification is then accepted.
    vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, 0);
    uint64_t queries = vobrin_vt_hardware_queries();
    EXPECT_EQ(VTDecompressionSessionCreate(nullptr, p.desc, selection, nullptr, &cb, &s),
              kVTCouldNotFindVideoDecoderErr);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(vobrin_vt_hardware_queries(), queries) << "the session's own check is not a query";
    vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, -1);
    ASSERT_EQ(VTDecompressionSessionCreate(nullptr, p.desc, selection, nullptr, &cb, &s), noErr);
    CFRelease(s);
    CFRelease(selection);
}

} // namespace
