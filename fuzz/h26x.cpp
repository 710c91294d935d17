// Annex-B streams from the host: the unit search with filters from the input, walking unit by
// unit from each unit's end as the callers do, and the parameter-set search.
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_input.h"
#include "session/media/h26x.h"

namespace {

void check_unit(const nal_info &u, uint64_t room) {
    FUZZ_CHECK(u.start_len == 3 || u.start_len == 4);
    FUZZ_CHECK(u.offset + u.start_len <= room);
    if (u.size >= 0) FUZZ_CHECK(u.size >= u.start_len && u.offset + uint64_t(u.size) <= room);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    uint8_t codec = in.byte() % 3;
    uint8_t nal_class = in.byte() % 3;
    uint8_t nal_type = in.byte();
    bool measure = in.byte() & 1;
    std::span<const uint8_t> rest = in.rest();
    if (rest.size() > INT32_MAX) return 0;
    // Exactly the stream's size, so that a read past it is caught.
    auto *stream = static_cast<uint8_t *>(malloc(rest.size() ? rest.size() : 1));
    if (!rest.empty()) memcpy(stream, rest.data(), rest.size());
    int32_t length = static_cast<int32_t>(rest.size());

    uint64_t pos = 0;
    for (int units = 0; pos < uint64_t(length) && units < 4096; units++) {
        nal_info u{};
        u.codec = codec;
        u.nal_class = nal_class;
        u.nal_type = nal_type % 64;
        u.size = measure ? 0 : -1;
        uint64_t room = uint64_t(length) - pos;
        if (h26x_find_nal(stream + pos, static_cast<int32_t>(room), &u) != 0) break;
        check_unit(u, room);
        pos += u.offset + (u.size > 0 ? uint64_t(u.size) : u.start_len);
    }

    nal_info vps{}, sps{}, pps{};
    vps.size = sps.size = pps.size = 0;
    if (h26x_extradata(stream, length, &vps, &sps, &pps) == 0) {
        check_unit(sps, uint64_t(length));
        check_unit(pps, uint64_t(length));
    }
    free(stream);
    return 0;
}
