#pragma once
// Times, video format descriptions made from H.264 and HEVC parameter sets, block buffers and
// sample buffers, with the platform's names and ownership rules (see CoreFoundation.h).
#include <stddef.h>
#include <stdint.h>

#include "CoreFoundation/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- times ---
typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;
typedef CFIndex CMItemCount;
enum { kCMTimeFlags_Valid = 1 };
typedef struct CMTime {
    CMTimeValue value;
    CMTimeScale timescale;
    CMTimeFlags flags;
    CMTimeEpoch epoch;
} CMTime;
typedef struct CMSampleTimingInfo {
    CMTime duration;
    CMTime presentationTimeStamp;
    CMTime decodeTimeStamp;
} CMSampleTimingInfo;
extern const CMTime kCMTimeInvalid;
CMTime CMTimeMake(int64_t value, int32_t timescale);

// --- codec types ---
#ifndef VOBRIN_CMVIDEOCODECTYPE_DEFINED
#define VOBRIN_CMVIDEOCODECTYPE_DEFINED
typedef uint32_t CMVideoCodecType;
#endif
enum {
    kCMVideoCodecType_H264 = 0x61766331, // 'avc1'
    kCMVideoCodecType_HEVC = 0x68766331, // 'hvc1'
};

// --- format descriptions ---
typedef const struct vcm_format_description *CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;
typedef FourCharCode CMMediaType;
enum { kCMMediaType_Video = 0x76696465 }; // 'vide'

enum {
    kCMFormatDescriptionError_InvalidParameter = -12710,
    kCMFormatDescriptionError_AllocationFailed = -12711,
    kCMFormatDescriptionError_ValueNotAvailable = -12718,
};

CFTypeID CMFormatDescriptionGetTypeID(void);
// Copies the parameter sets. H.264 takes an SPS then a PPS (at least two sets), HEVC a VPS, an
// SPS and a PPS (at least three), each non-empty and of the unit type its place asks for; the
// length field of the samples is 1, 2 or 4 bytes.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(
    CFAllocatorRef allocator, size_t parameterSetCount, const uint8_t *const *parameterSetPointers,
    const size_t *parameterSetSizes, int NALUnitHeaderLength,
    CMFormatDescriptionRef *formatDescriptionOut);
OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(
    CFAllocatorRef allocator, size_t parameterSetCount, const uint8_t *const *parameterSetPointers,
    const size_t *parameterSetSizes, int NALUnitHeaderLength, CFDictionaryRef extensions,
    CMFormatDescriptionRef *formatDescriptionOut);
// Pointers into the description; every out argument may be NULL.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef videoDesc,
                                                            size_t parameterSetIndex,
                                                            const uint8_t **parameterSetPointerOut,
                                                            size_t *parameterSetSizeOut,
                                                            size_t *parameterSetCountOut,
                                                            int *NALUnitHeaderLengthOut);
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(CMFormatDescriptionRef videoDesc,
                                                            size_t parameterSetIndex,
                                                            const uint8_t **parameterSetPointerOut,
                                                            size_t *parameterSetSizeOut,
                                                            size_t *parameterSetCountOut,
                                                            int *NALUnitHeaderLengthOut);
CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);

// --- block buffers ---
typedef struct vcm_block_buffer *CMBlockBufferRef;
typedef uint32_t CMBlockBufferFlags;
enum { kCMBlockBufferAssureMemoryNowFlag = 1u << 0 };
typedef struct CMBlockBufferCustomBlockSource {
    uint32_t version;
    void *(*AllocateBlock)(void *refCon, size_t sizeInBytes);
    void (*FreeBlock)(void *refCon, void *doomedMemoryBlock, size_t sizeInBytes);
    void *refCon;
} CMBlockBufferCustomBlockSource;
enum {
    kCMBlockBufferNoErr = 0,
    kCMBlockBufferStructureAllocationFailedErr = -12700,
    kCMBlockBufferBlockAllocationFailedErr = -12701,
    kCMBlockBufferBadCustomBlockSourceErr = -12702,
    kCMBlockBufferBadOffsetParameterErr = -12703,
    kCMBlockBufferBadLengthParameterErr = -12704,
    kCMBlockBufferBadPointerParameterErr = -12705,
    kCMBlockBufferEmptyBBufErr = -12706,
};

CFTypeID CMBlockBufferGetTypeID(void);
// memoryBlock given: the buffer refers to it without copying; blockAllocator kCFAllocatorNull
// leaves it to its owner, the default allocator frees it with free() at the end. memoryBlock NULL:
// the buffer allocates blockLength bytes of its own.
OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef structureAllocator, void *memoryBlock,
                                            size_t blockLength, CFAllocatorRef blockAllocator,
                                            const CMBlockBufferCustomBlockSource *customBlockSource,
                                            size_t offsetToData, size_t dataLength,
                                            CMBlockBufferFlags flags,
                                            CMBlockBufferRef *blockBufferOut);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer);
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData,
                                    size_t dataLength, void *destination);
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef theBuffer, size_t offset,
                                     size_t *lengthAtOffsetOut, size_t *totalLengthOut,
                                     char **dataPointerOut);

// --- sample buffers ---
typedef struct vcm_sample_buffer *CMSampleBufferRef;
typedef OSStatus (*CMSampleBufferMakeDataReadyCallback)(CMSampleBufferRef sbuf,
                                                        void *makeDataReadyRefcon);
enum {
    kCMSampleBufferError_AllocationFailed = -12730,
    kCMSampleBufferError_RequiredParameterMissing = -12731,
    kCMSampleBufferError_ArrayTooSmall = -12737,
    kCMSampleBufferError_InvalidEntryCount = -12738,
    kCMSampleBufferError_InvalidMediaFormat = -12743,
};
extern const CFStringRef kCMSampleAttachmentKey_NotSync;
extern const CFStringRef kCMSampleAttachmentKey_DependsOnOthers;
extern const CFStringRef kCMSampleAttachmentKey_DisplayImmediately;

CFTypeID CMSampleBufferGetTypeID(void);
// Retains the data buffer and the format description. Sample sizes must fit in the data buffer.
OSStatus CMSampleBufferCreate(CFAllocatorRef allocator, CMBlockBufferRef dataBuffer,
                              Boolean dataReady,
                              CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                              void *makeDataReadyRefcon, CMFormatDescriptionRef formatDescription,
                              CMItemCount numSamples, CMItemCount numSampleTimingEntries,
                              const CMSampleTimingInfo *sampleTimingArray,
                              CMItemCount numSampleSizeEntries, const size_t *sampleSizeArray,
                              CMSampleBufferRef *sampleBufferOut);
// One mutable dictionary per sample, made on the first request with createIfNecessary.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf,
                                                   Boolean createIfNecessary);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf);
size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sbuf);
size_t CMSampleBufferGetSampleSize(CMSampleBufferRef sbuf, CMItemCount sampleIndex);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf);

// Test seams, never exported: the parameter sets of the last format description made, in order,
// each as given (without a start code). The second copies at most capacity bytes of set index
// and returns its whole size (0 for an index past the count).
size_t vobrin_cm_last_parameter_set_count(void);
size_t vobrin_cm_last_parameter_set(size_t index, uint8_t *out, size_t capacity);

#ifdef __cplusplus
}
#endif
