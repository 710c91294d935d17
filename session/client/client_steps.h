#pragma once
// Internal: the per-message steps of the client session's threads, one function each, which the
// threads call for every message they read and the fuzz targets call on sessions made without
// those threads.
#include <stdint.h>

#include "session/client/client.h"
#include "session/control.h"

// The decoded cursor image's buffer: RGBA bytes at most.
enum : uint32_t { CLIENT_CURSOR_IMAGE_MAX = 1048576 };

// The control-message thread's step: one decoded message from the host into session state and
// client events. image_buffer holds CLIENT_CURSOR_IMAGE_MAX bytes.
void client_on_message(client_session *session, const control_in &in, uint8_t *image_buffer);
// Its cursor part (message 4).
void client_on_cursor(client_session *session, const control_in &in, uint8_t *image_buffer);

// A video thread's state: made as the thread starts (the decoder choice and the first settings
// sent), then one step for each read of the stream's channel with the read's result and the
// message, and ended as the thread ends.
struct client_video_state;
client_video_state *client_video_begin(client_session *session, uint8_t stream);
void client_video_step(client_video_state *state, int32_t read_result, uint8_t *msg, uint32_t len);
void client_video_end(client_video_state *state);
