#pragma once
// The records behind the stand-in's format descriptions and buffers, for the frameworks that
// read them (the decompression session). C++ only.
#include <vector>

#include "CoreFoundation/cf_object.h"
#include "CoreMedia/CoreMedia.h"

struct vcm_format_description : vcf_object {
    CMVideoCodecType codec = 0;
    int nal_length_size = 4;
    std::vector<std::vector<uint8_t>> parameter_sets; // H.264: SPS, PPS; HEVC: VPS, SPS, PPS
};

struct vcm_block_buffer : vcf_object {
    uint8_t *data = nullptr; // the block
    size_t block_length = 0;
    size_t offset = 0; // of the data in the block
    size_t length = 0;
    bool owned = false; // freed with the buffer
};
