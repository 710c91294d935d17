/*
 * Both vt kinds share decode and destroy, differing only in init and query; the third has its own
 * four functions.
 */
#include "session/media/decoder.h"

#include "session/media/ffmpeg_decoder.h"
#include "session/media/vt_decoder.h"

const decoder_kind decoder_table[DECODER_KINDS] = {
    {vt_init_software, vt_decode_frame, vt_destroy, vt_query_software, 0},
    {vt_init_hardware, vt_decode_frame, vt_destroy, vt_query_hardware, 0},
    {ffmpeg_init, ffmpeg_decode_frame, ffmpeg_destroy, ffmpeg_query, 1},
};

// Same order as decoder_table, so one index fits both.
const char *const decoder_names[DECODER_KINDS] = {"Software", "Hardware", "FFMPEG"};
