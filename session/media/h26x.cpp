/*
 * Finds H.264 and HEVC units behind Annex-B start codes and picks the parameter sets out of a
 * frame. The search goes from start code to start code, reads the header behind each as HEVC and
 * then as H.264, and returns the first unit that passes the caller's filters. The parameter set
 * lookup runs that search up to three times, each from the start of the data, so the sets may come
 * in any order. Nothing is kept between calls.
 */
#include "session/media/h26x.h"

#include "include/vobrin.h"
#include "peer/sdk_log.h"

namespace {

// Unit classes by type: H.264 types 0 to 9, HEVC types 0 to 39; all others are 0 (other).
constexpr uint8_t kH264Class[10] = {0, 2, 0, 0, 0, 2, 0, 1, 1, 0};
constexpr uint8_t kHevcClass[40] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
                                    2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0};

uint8_t h264_class(unsigned type) {
    return type < 10 ? kH264Class[type] : 0;
}
uint8_t hevc_class(unsigned type) {
    return type < 40 ? kHevcClass[type] : 0;
}

// The next start code at or after from, examining positions up to length - 4; its position, or
// -1 when there is none. A 4-byte code is found at its first zero.
int64_t next_start_code(const uint8_t *d, int64_t from, int64_t length, uint8_t *start_len) {
    int64_t p = from;
    // Four bytes must be readable at p because d[p + 3] is read, so a 3-byte code in the last
    // three bytes is not reported.
    while (p + 4 <= length) {
        // A third byte above 1 rules out a code at p, p + 1 and p + 2.
        if (d[p + 2] > 1) {
            p += 3;
            continue;
        }
        if (d[p] == 0 && d[p + 1] == 0) {
            if (d[p + 2] == 1) {
                *start_len = 3;
                return p;
            }
            if (d[p + 3] == 1) {
                *start_len = 4;
                return p;
            }
        }
        p++;
    }
    return -1;
}

bool passes(uint8_t filter, uint8_t value) {
    return filter == 0 || filter == value;
}

} // namespace

int32_t h26x_find_nal(const uint8_t *data, int32_t length, nal_info *info) {
    if (data == nullptr || info == nullptr || length < 4) return VOBRIN_ERR_NO_NAL;
    int64_t pos = 0;
    uint8_t start_len = 0;
    while ((pos = next_start_code(data, pos, length, &start_len)) >= 0) {
        int64_t header = pos + start_len;
        if (header >= length) break; // the header byte lies past the end
        uint8_t b0 = data[header];
        uint8_t codec = 0, type = 0;
        // HEVC first: it wins when a header reads as both.
        unsigned t = (b0 >> 1) & 0x3F;
        // The mask 0x81 wants the forbidden bit and the top layer bit clear, and a second byte of
        // at most 7 wants the other layer bits clear. 0x67 fails the mask and goes on as H.264
        // type 7. 0x28 reads as HEVC type 20 and as H.264 type 8, so there the second byte and the
        // filters decide.
        if (header + 1 < length && (b0 & 0x81) == 0 &&
            (t == 1 || (t >= 19 && t <= 21) || (t >= 32 && t <= 34)) && data[header + 1] <= 7 &&
            passes(info->codec, H26X_CODEC_HEVC) && passes(info->nal_type, t) &&
            passes(info->nal_class, hevc_class(t))) {
            codec = H26X_CODEC_HEVC;
            type = static_cast<uint8_t>(t);
        } else {
            t = b0 & 0x1F;
            // Types of class 0 are refused even with open filters, so units such as type 6 or 9
            // are passed over.
            if (h264_class(t) != 0 && passes(info->codec, H26X_CODEC_H264) &&
                passes(info->nal_type, t) && passes(info->nal_class, h264_class(t))) {
                codec = H26X_CODEC_H264;
                type = static_cast<uint8_t>(t);
            }
        }
        if (codec == 0) {
            pos += start_len;
            continue;
        }
        info->codec = codec;
        info->nal_type = type;
        info->offset = static_cast<uint64_t>(pos);
        info->start_len = start_len;
        if (info->size >= 0) {
            uint8_t next_len;
            // Searching from behind this unit's own start code keeps the search from finding the
            // same code again.
            int64_t next = next_start_code(data, pos + start_len, length, &next_len);
            info->size = static_cast<int32_t>((next >= 0 ? next : length) - pos);
        }
        return 0;
    }
    return VOBRIN_ERR_NO_NAL;
}

int32_t h26x_extradata(const uint8_t *data, int32_t length, nal_info *vps, nal_info *sps,
                       nal_info *pps) {
    *vps = nal_info{H26X_CODEC_HEVC, 32, H26X_CLASS_PARAMETER_SET, 0, 0, 0};
    *sps = nal_info{};
    *pps = nal_info{};
    sps->nal_class = H26X_CLASS_PARAMETER_SET;
    pps->nal_class = H26X_CLASS_PARAMETER_SET;
    // Only HEVC has a VPS, so finding one settles the codec for the SPS and PPS. Not finding one
    // is no error here, and vps then keeps its filter values.
    if (h26x_find_nal(data, length, vps) == 0) {
        sps->codec = H26X_CODEC_HEVC;
        sps->nal_type = 33;
    } else {
        sps->codec = H26X_CODEC_H264;
        sps->nal_type = 7;
    }
    int32_t result = h26x_find_nal(data, length, sps);
    if (result != 0) {
        sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "h26x_extradata", __LINE__, result);
        return result;
    }
    pps->codec = sps->codec;
    pps->nal_type = sps->codec == H26X_CODEC_HEVC ? 34 : 8;
    result = h26x_find_nal(data, length, pps);
    if (result != 0) {
        sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "h26x_extradata", __LINE__, result);
        return result;
    }
    return 0;
}

bool encoder_available(void) {
    return true;
}
