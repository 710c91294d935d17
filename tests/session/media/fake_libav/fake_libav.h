/* A scripted stand-in for libavutil and libavcodec, built from the 5.1 headers, that the FFmpeg
 * decoder kind loads from a test directory. The test opens the same files itself to script the
 * answers and read what the kind did. */
#ifndef FAKE_LIBAV_H
#define FAKE_LIBAV_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fake_libav_script {
    int no_codec;       /* avcodec_find_decoder answers NULL */
    int no_context;     /* avcodec_alloc_context3 answers NULL */
    int open_result;    /* avcodec_open2 */
    int send_result;    /* avcodec_send_packet */
    int receive_result; /* avcodec_receive_frame; 0 brings the picture below */
    int format, width, height;
    int linesize[3];
    int rows[3]; /* rows the picture's planes hold */
} fake_libav_script;

typedef struct fake_libav_record {
    int codec_id; /* last asked for */
    int thread_count, thread_type, flags, thread_safe_callbacks;
    int options_empty; /* avcodec_open2 got the address of an empty dictionary */
    int packets;
    const uint8_t *packet_data;
    int packet_size;
    int packet_rest_zero; /* every other field of the packet was zero */
    int contexts;         /* alive */
    int closes;
} fake_libav_record;

/* libavcodec's fake. */
void fake_libav_set_script(const fake_libav_script *script);
const fake_libav_record *fake_libav_get_record(void);
void fake_libav_reset(void);
/* The bytes of plane p of the last picture: byte (row, column) is fake_libav_byte(p, row, col). */
const uint8_t *fake_libav_plane(int p);

/* libavutil's fake: frames alive. */
int fake_libav_frames(void);

static inline uint8_t fake_libav_byte(int p, int row, int col) {
    return (uint8_t)(p * 83 + row * 7 + col * 13);
}

#ifdef __cplusplus
}
#endif
#endif
