#pragma once
// Routes libavcodec's log lines to the sink the library installed (see VideoToolbox.h); every
// session calls this before it opens a codec.
void vobrin_av_log_install(void);
