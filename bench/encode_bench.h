#pragma once
// The encoder's rows of codec_bench: vte_encode against the ffmpeg program's own libx264 on the
// same BGRA frames, latency, stage costs, rate control and memory.
void encode_bench_rows(bool smoke);
