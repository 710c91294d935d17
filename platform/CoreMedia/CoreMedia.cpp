/*
 * Builds and reads reference-counted media records: video format descriptions that hold parameter
 * sets, block buffers that hold bytes, and sample buffers that tie the two together with sizes and
 * timing. The create functions clear the out pointer, validate the rest, and hand back an object
 * only once it is filled. A sample buffer retains the block buffer and description it is given, so
 * the caller may release its own references afterwards. Getters check an object's class before
 * reading it and answer 0, null, an invalid time or an error on a mismatch. The sets of the newest
 * description are also copied to a global behind a mutex.
 */
#include "CoreMedia/CoreMedia.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "CoreMedia/cm_object.h"

// sizes and timing each hold no entry, one entry, or one per sample. CMSampleBufferCreate enforces
// this, and CMSampleBufferGetSampleSize relies on it when it picks an index. data, format and
// attachments are owned references or null.
struct vcm_sample_buffer : vcf_object {
    CMBlockBufferRef data = nullptr;
    CMFormatDescriptionRef format = nullptr;
    Boolean ready = false;
    CMItemCount samples = 0;
    std::vector<size_t> sizes;
    std::vector<CMSampleTimingInfo> timing;
    CFMutableArrayRef attachments = nullptr;
};

namespace {

// A block passed in with kCFAllocatorNull is not owned and stays with its owner. Owned blocks end
// in free(), so a block handed over by a caller has to come from malloc.
void block_finalize(vcf_object *obj) {
    auto *bb = static_cast<vcm_block_buffer *>(obj);
    if (bb->owned) free(bb->data);
    delete bb;
}

void sample_finalize(vcf_object *obj) {
    auto *sb = static_cast<vcm_sample_buffer *>(obj);
    if (sb->data != nullptr) CFRelease(sb->data);
    if (sb->format != nullptr) CFRelease(sb->format);
    if (sb->attachments != nullptr) CFRelease(sb->attachments);
    delete sb;
}

// A description holds only plain values and vectors, so deleting it is enough; the other two
// classes need finalizers for what they point to.
const vcf_class kFormatClass = {VCF_TYPE_FORMAT_DESCRIPTION, "CMFormatDescription",
                                vcf_delete<vcm_format_description>, nullptr, nullptr};
const vcf_class kBlockClass = {VCF_TYPE_BLOCK_BUFFER, "CMBlockBuffer", block_finalize, nullptr,
                               nullptr};
const vcf_class kSampleClass = {VCF_TYPE_SAMPLE_BUFFER, "CMSampleBuffer", sample_finalize, nullptr,
                                nullptr};

// Guards g_last_sets, which make_description replaces and the two test functions at the end of the
// format section read.
std::mutex g_last_mutex;
std::vector<std::vector<uint8_t>> g_last_sets;

// The unit type of a parameter set's header, or -1 when the set is too short for one.
int h264_type(const uint8_t *set, size_t size) {
    // The low five bits are the unit type: header byte 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS).
    return size >= 1 ? (set[0] & 0x1F) : -1;
}
int hevc_type(const uint8_t *set, size_t size) {
    // The header is two bytes long, with the type in bits 1 to 6 of the first: 0x40 gives 32
    // (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
    return size >= 2 ? ((set[0] >> 1) & 0x3F) : -1;
}

// Shared by the H.264 and HEVC creators, which supply the expected types, their number and the
// function that reads a type. The object is made only after all sets have passed, so a refused
// call leaves *out null and the recorded last sets as they were.
OSStatus make_description(CMVideoCodecType codec, size_t count, const uint8_t *const *pointers,
                          const size_t *sizes, int nal_length, const int *types, size_t needed,
                          int (*type_of)(const uint8_t *, size_t), CMFormatDescriptionRef *out) {
    if (out == nullptr) return kCMFormatDescriptionError_InvalidParameter;
    *out = nullptr;
    if (count < needed || pointers == nullptr || sizes == nullptr)
        return kCMFormatDescriptionError_InvalidParameter;
    if (nal_length != 1 && nal_length != 2 && nal_length != 4)
        return kCMFormatDescriptionError_InvalidParameter;
    for (size_t i = 0; i < count; i++) {
        if (pointers[i] == nullptr || sizes[i] == 0)
            return kCMFormatDescriptionError_InvalidParameter;
        // The first sets must be the ones the codec needs in their order; later ones repeat any.
        int type = type_of(pointers[i], sizes[i]);
        bool ok = false;
        // With types {7, 8}, sets of types 7, 8, 8 pass; 8, 7 fails at i = 0, and 7, 8, 6 fails at
        // i = 2.
        if (i < needed) {
            ok = type == types[i];
        } else {
            for (size_t k = 0; k < needed; k++)
                ok = ok || type == types[k];
        }
        // A type of -1 equals none of the expected ones, so a set too short for its header is
        // refused here too.
        if (!ok) return kCMFormatDescriptionError_InvalidParameter;
    }
    auto *desc = vcf_new<vcm_format_description>(&kFormatClass);
    desc->codec = codec;
    desc->nal_length_size = nal_length;
    for (size_t i = 0; i < count; i++)
        desc->parameter_sets.emplace_back(pointers[i], pointers[i] + sizes[i]);
    {
        std::lock_guard<std::mutex> lock(g_last_mutex);
        // Replaced as a whole, so sets of an earlier description, of either codec, do not mix with
        // these.
        g_last_sets = desc->parameter_sets;
    }
    *out = desc;
    return noErr;
}

// The codec must match, so the H.264 getter refuses an HEVC description. count and nal_length are
// filled before index is checked and stay filled when an index past the end returns an error.
OSStatus get_set(CMFormatDescriptionRef desc, CMVideoCodecType codec, size_t index,
                 const uint8_t **pointer, size_t *size, size_t *count, int *nal_length) {
    if (!vcf_is(desc, &kFormatClass) || desc->codec != codec)
        return kCMFormatDescriptionError_InvalidParameter;
    if (count != nullptr) *count = desc->parameter_sets.size();
    if (nal_length != nullptr) *nal_length = desc->nal_length_size;
    // With both set outputs null this is a query for the count and length size, and it succeeds
    // whatever index is.
    if (pointer == nullptr && size == nullptr) return noErr;
    if (index >= desc->parameter_sets.size()) return kCMFormatDescriptionError_InvalidParameter;
    // Points into the description's own vector: valid only while the description lives, and not
    // the caller's to free.
    if (pointer != nullptr) *pointer = desc->parameter_sets[index].data();
    if (size != nullptr) *size = desc->parameter_sets[index].size();
    return noErr;
}

} // namespace

// The clear valid bit in flags marks this time as invalid, not its zero value or timescale.
const CMTime kCMTimeInvalid = {0, 0, 0, 0};

// The time is value / timescale seconds: CMTimeMake(3000, 90000) is 1/30 s.
CMTime CMTimeMake(int64_t value, int32_t timescale) {
    return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

// --- format descriptions ---

CFTypeID CMFormatDescriptionGetTypeID(void) {
    return VCF_TYPE_FORMAT_DESCRIPTION;
}

OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(CFAllocatorRef, size_t count,
                                                             const uint8_t *const *pointers,
                                                             const size_t *sizes, int nal_length,
                                                             CMFormatDescriptionRef *out) {
    static const int kTypes[] = {7, 8};
    return make_description(kCMVideoCodecType_H264, count, pointers, sizes, nal_length, kTypes, 2,
                            h264_type, out);
}

OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(CFAllocatorRef, size_t count,
                                                             const uint8_t *const *pointers,
                                                             const size_t *sizes, int nal_length,
                                                             CFDictionaryRef,
                                                             CMFormatDescriptionRef *out) {
    // VPS, SPS, PPS. The extensions dictionary has no effect on the result.
    static const int kTypes[] = {32, 33, 34};
    return make_description(kCMVideoCodecType_HEVC, count, pointers, sizes, nal_length, kTypes, 3,
                            hevc_type, out);
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef desc,
                                                            size_t index, const uint8_t **pointer,
                                                            size_t *size, size_t *count,
                                                            int *nal_length) {
    return get_set(desc, kCMVideoCodecType_H264, index, pointer, size, count, nal_length);
}

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(CMFormatDescriptionRef desc,
                                                            size_t index, const uint8_t **pointer,
                                                            size_t *size, size_t *count,
                                                            int *nal_length) {
    return get_set(desc, kCMVideoCodecType_HEVC, index, pointer, size, count, nal_length);
}

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc) {
    return vcf_is(desc, &kFormatClass) ? kCMMediaType_Video : 0;
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc) {
    return vcf_is(desc, &kFormatClass) ? desc->codec : 0;
}

size_t vobrin_cm_last_parameter_set_count(void) {
    std::lock_guard<std::mutex> lock(g_last_mutex);
    return g_last_sets.size();
}

// Returns the full size even when less is copied: for a 30-byte set and capacity 10, 10 bytes are
// written and 30 is returned. With out null nothing is copied, so a first call can ask for the
// size.
size_t vobrin_cm_last_parameter_set(size_t index, uint8_t *out, size_t capacity) {
    std::lock_guard<std::mutex> lock(g_last_mutex);
    if (index >= g_last_sets.size()) return 0;
    const auto &set = g_last_sets[index];
    if (out != nullptr) memcpy(out, set.data(), set.size() < capacity ? set.size() : capacity);
    return set.size();
}

// --- block buffers ---

CFTypeID CMBlockBufferGetTypeID(void) {
    return VCF_TYPE_BLOCK_BUFFER;
}

// Exposes a window of dataLength bytes, starting at offsetToData, in a block that is either the
// caller's or allocated here. memoryBlock is taken over only after the checks, so on an error it
// still belongs to the caller.
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef, void *memoryBlock, size_t blockLength,
                                            CFAllocatorRef blockAllocator,
                                            const CMBlockBufferCustomBlockSource *customBlockSource,
                                            size_t offsetToData, size_t dataLength,
                                            CMBlockBufferFlags, CMBlockBufferRef *out) {
    if (out == nullptr) return kCMBlockBufferBadPointerParameterErr;
    *out = nullptr;
    if (customBlockSource != nullptr) return kCMBlockBufferBadCustomBlockSourceErr;
    if (offsetToData > blockLength) return kCMBlockBufferBadOffsetParameterErr;
    // The offset check above keeps this subtraction from wrapping, while offsetToData + dataLength
    // could overflow. With blockLength 100 and offsetToData 40, a dataLength of 60 passes and 61
    // fails.
    if (dataLength > blockLength - offsetToData) return kCMBlockBufferBadLengthParameterErr;
    auto *bb = vcf_new<vcm_block_buffer>(&kBlockClass);
    if (memoryBlock != nullptr) {
        bb->data = static_cast<uint8_t *>(memoryBlock);
        bb->owned = blockAllocator != kCFAllocatorNull;
    } else {
        // malloc(0) may return null, which would look like a failed allocation, so at least one
        // byte is asked for. The contents are left uninitialised.
        bb->data = static_cast<uint8_t *>(malloc(blockLength > 0 ? blockLength : 1));
        if (bb->data == nullptr) {
            delete bb;
            return kCMBlockBufferBlockAllocationFailedErr;
        }
        bb->owned = true;
    }
    bb->block_length = blockLength;
    bb->offset = offsetToData;
    bb->length = dataLength;
    *out = bb;
    return noErr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef bb) {
    return vcf_is(bb, &kBlockClass) ? bb->length : 0;
}

// offset counts from the start of the data, not of the block: with bb->offset 40 and offset 5,
// copying starts at byte 45 of the block. An offset equal to the data length is accepted with
// length 0.
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef bb, size_t offset, size_t length,
                                    void *destination) {
    if (!vcf_is(bb, &kBlockClass) || destination == nullptr)
        return kCMBlockBufferBadPointerParameterErr;
    if (offset > bb->length) return kCMBlockBufferBadOffsetParameterErr;
    if (length > bb->length - offset) return kCMBlockBufferBadLengthParameterErr;
    memcpy(destination, bb->data + bb->offset + offset, length);
    return noErr;
}

OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef bb, size_t offset, size_t *lengthAtOffset,
                                     size_t *totalLength, char **dataPointer) {
    if (!vcf_is(bb, &kBlockClass)) return kCMBlockBufferBadPointerParameterErr;
    // Unlike CMBlockBufferCopyDataBytes, this refuses an offset at the end, where there is no byte
    // to point to. The exception is offset 0 in an empty buffer.
    if (offset >= bb->length && !(offset == 0 && bb->length == 0))
        return kCMBlockBufferBadOffsetParameterErr;
    // The data is one contiguous run, so everything after offset is available: length 60 and
    // offset 20 give 40.
    if (lengthAtOffset != nullptr) *lengthAtOffset = bb->length - offset;
    if (totalLength != nullptr) *totalLength = bb->length;
    if (dataPointer != nullptr)
        *dataPointer = reinterpret_cast<char *>(bb->data + bb->offset + offset);
    return noErr;
}

// --- sample buffers ---

VCF_KEY(kCMSampleAttachmentKey_NotSync);
VCF_KEY(kCMSampleAttachmentKey_DependsOnOthers);
VCF_KEY(kCMSampleAttachmentKey_DisplayImmediately);

CFTypeID CMSampleBufferGetTypeID(void) {
    return VCF_TYPE_SAMPLE_BUFFER;
}

// The data buffer and the format may each be null, but an object of the wrong class is refused.
// Sizes and timing are copied, so the caller's arrays need not outlive the call.
OSStatus CMSampleBufferCreate(CFAllocatorRef, CMBlockBufferRef dataBuffer, Boolean dataReady,
                              CMSampleBufferMakeDataReadyCallback, void *,
                              CMFormatDescriptionRef formatDescription, CMItemCount numSamples,
                              CMItemCount numSampleTimingEntries, const CMSampleTimingInfo *timing,
                              CMItemCount numSampleSizeEntries, const size_t *sizes,
                              CMSampleBufferRef *out) {
    if (out == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
    *out = nullptr;
    if (numSamples < 0 || numSampleTimingEntries < 0 || numSampleSizeEntries < 0)
        return kCMSampleBufferError_InvalidEntryCount;
    if ((numSampleTimingEntries > 0 && timing == nullptr) ||
        (numSampleSizeEntries > 0 && sizes == nullptr))
        return kCMSampleBufferError_RequiredParameterMissing;
    // Five samples take 0, 1 or 5 size entries; a single entry applies to each sample. Timing
    // entries follow the same count rule below.
    if (numSampleSizeEntries > 1 && numSampleSizeEntries != numSamples)
        return kCMSampleBufferError_InvalidEntryCount;
    if (numSampleTimingEntries > 1 && numSampleTimingEntries != numSamples)
        return kCMSampleBufferError_InvalidEntryCount;
    if (dataBuffer != nullptr && !vcf_is(dataBuffer, &kBlockClass))
        return kCMSampleBufferError_RequiredParameterMissing;
    if (formatDescription != nullptr && !vcf_is(formatDescription, &kFormatClass))
        return kCMSampleBufferError_InvalidMediaFormat;
    // The samples must lie within the data.
    size_t total = 0;
    // A single size counts once per sample: 3 samples with one entry of 100 need 300 bytes.
    // Without size entries total stays 0 and fits in any buffer.
    for (CMItemCount i = 0; i < numSamples && numSampleSizeEntries > 0; i++) {
        size_t size = sizes[numSampleSizeEntries == 1 ? 0 : i];
        // Tested before adding, because a wrapped sum would look small and pass the comparison
        // with the buffer length.
        if (size > SIZE_MAX - total) return kCMSampleBufferError_ArrayTooSmall;
        total += size;
    }
    if (dataBuffer != nullptr && total > dataBuffer->length)
        return kCMSampleBufferError_ArrayTooSmall;

    auto *sb = vcf_new<vcm_sample_buffer>(&kSampleClass);
    // These retains are paired with the releases in sample_finalize.
    if (dataBuffer != nullptr)
        sb->data = static_cast<CMBlockBufferRef>(const_cast<void *>(CFRetain(dataBuffer)));
    if (formatDescription != nullptr)
        sb->format = static_cast<CMFormatDescriptionRef>(CFRetain(formatDescription));
    sb->ready = dataReady;
    sb->samples = numSamples;
    if (numSampleSizeEntries > 0) sb->sizes.assign(sizes, sizes + numSampleSizeEntries);
    if (numSampleTimingEntries > 0) sb->timing.assign(timing, timing + numSampleTimingEntries);
    *out = sb;
    return noErr;
}

// The sample buffer owns the array and returns it without a retain. Later calls give the same
// array, so what a caller sets in its dictionaries stays. The result is null when there are no
// samples, or when no array exists yet and none is to be created.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sb,
                                                   Boolean createIfNecessary) {
    if (!vcf_is(sb, &kSampleClass)) return nullptr;
    if (sb->attachments == nullptr && createIfNecessary && sb->samples > 0) {
        sb->attachments = CFArrayCreateMutable(nullptr, sb->samples, &kCFTypeArrayCallBacks);
        for (CMItemCount i = 0; i < sb->samples; i++) {
            CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            // The array retains the dictionary, so the release that follows leaves the array as
            // its only owner.
            CFArrayAppendValue(sb->attachments, dict);
            CFRelease(dict);
        }
    }
    return sb->attachments;
}

// Returned without a retain, as is the data buffer below; a caller that needs it beyond the sample
// buffer's life must retain it.
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sb) {
    return vcf_is(sb, &kSampleClass) ? sb->format : nullptr;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sb) {
    return vcf_is(sb, &kSampleClass) ? sb->data : nullptr;
}

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sb) {
    return vcf_is(sb, &kSampleClass) ? sb->samples : 0;
}

size_t CMSampleBufferGetSampleSize(CMSampleBufferRef sb, CMItemCount index) {
    // A buffer made without sizes answers 0, the same as an index out of range.
    if (!vcf_is(sb, &kSampleClass) || index < 0 || index >= sb->samples || sb->sizes.empty())
        return 0;
    return sb->sizes[sb->sizes.size() == 1 ? 0 : static_cast<size_t>(index)];
}

// Going sample by sample multiplies out a shared size: one entry of 100 with 4 samples gives 400.
// The sum cannot wrap, since CMSampleBufferCreate has already refused sizes that would.
size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sb) {
    size_t total = 0;
    for (CMItemCount i = 0; i < CMSampleBufferGetNumSamples(sb); i++)
        total += CMSampleBufferGetSampleSize(sb, i);
    return total;
}

// The time of the first sample only; a buffer made without timing gives kCMTimeInvalid.
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sb) {
    if (!vcf_is(sb, &kSampleClass) || sb->timing.empty()) return kCMTimeInvalid;
    return sb->timing[0].presentationTimeStamp;
}

// Reports the dataReady value given at creation, which no function here changes later.
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sb) {
    return vcf_is(sb, &kSampleClass) && sb->ready;
}
