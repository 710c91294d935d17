#pragma once
// Annex-B NAL unit search for H.264 and HEVC: enough of both standards to tell parameter sets from
// slices, nothing beyond the unit header. Stateless; any thread may call it on its own records.
#include <stdint.h>

enum : uint8_t {
    H26X_CODEC_ANY = 0,
    H26X_CODEC_H264 = 1,
    H26X_CODEC_HEVC = 2,
};
enum : uint8_t {
    H26X_CLASS_ANY = 0,
    H26X_CLASS_PARAMETER_SET = 1,
    H26X_CLASS_SLICE = 2,
};

// The caller fills the filters (codec, nal_type, nal_class; 0 is any) and a negative size when
// the unit need not be measured; the search fills codec, nal_type, offset, start_len and size.
struct nal_info {
    uint8_t codec;
    uint8_t nal_type;
    uint8_t nal_class; // never written by the search
    uint64_t offset;   // of the unit's start code
    uint8_t start_len; // 3 or 4
    int32_t size;      // start code included, up to the next start code or the end
};

// 0 when a unit passed the filters (the first one from the start of the data); -23000 when none
// did, with the record left as it was.
int32_t h26x_find_nal(const uint8_t *data, int32_t length, nal_info *info);

// The VPS (HEVC only), SPS and PPS of a frame, each located with its start code. 0 when an SPS
// and a PPS were found; otherwise -23000 after a log line.
int32_t h26x_extradata(const uint8_t *data, int32_t length, nal_info *vps, nal_info *sps,
                       nal_info *pps);

// The query operation of the encoder: the platform encoder is always there.
bool encoder_available(void);
