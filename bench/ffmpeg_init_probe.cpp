// The FFmpeg decoder kind's rebuild at a key frame in a process that has no libavcodec of its own
// (this program links none), so that every init loads the libraries and every destroy unloads
// them. codec_bench runs it: ffmpeg_init_probe <base dir> <cycles> prints the median init and
// destroy times in ms.
#include <stdio.h>
#include <stdlib.h>

#include "bench/ffmpeg_rebuild.h"

int main(int argc, char **argv) {
    if (argc != 3 || !vobrin_ffmpeg_set_base_dir(argv[1])) return 2;
    double init_ms = 0, destroy_ms = 0;
    if (!ffmpeg_rebuild_times(atoi(argv[2]), &init_ms, &destroy_ms)) return 1;
    printf("%.3f %.3f\n", init_ms, destroy_ms);
    return 0;
}
