/* An application's use of the library: this file includes only the public header and links
 * only libvobrin.so. It makes an instance, queries it and the library, and destroys it. Given
 * a signalling port, a STUN port, a session id and a host's peer id (all on 127.0.0.1), it
 * also connects to that host as a client, waits for the connection and disconnects. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "include/vobrin.h"
#include "tests/session/app_check.h"

/* Runs the public calls in one fixed sequence, where each step relies on the state the last one
   left. main checks a refused and an accepted VobrinInit, then passes the instance to host_calls,
   which returns with a host still running so that VobrinDestroy has one to end. With four
   arguments, connect_to_host makes a second instance after the first is gone, and uses it for
   client_calls while connected and client_calls_without_session after the disconnect. A failed
   CHECK only adds to failures and the run goes on; the total decides the exit status. */
static void on_log(uint32_t level, const char *text, void *opaque) {
    (void)level;
    (void)text;
    (void)opaque;
}

/* The host calls without a signalling service: the host starts, is configured and stops; its
 * connection attempts fail in the background. */
static void host_calls(VobrinInstance *instance) {
    VobrinHostStatus status;
    VobrinHostConfig config;
    VobrinHostEvent event;

    /* Both refusals come before any successful start: a game host without a session, and a desktop
       host even with one. Neither may leave a host running, or the VOBRIN_ERR_NOT_RUNNING expected
       from VobrinHostAllowGuest would not hold. */
    CHECK(VobrinHostStart(instance, VOBRIN_HOST_GAME, NULL, NULL) == VOBRIN_ERR_UNSUPPORTED);
    CHECK(VobrinHostStart(instance, VOBRIN_HOST_DESKTOP, NULL, "session") ==
          VOBRIN_ERR_UNSUPPORTED);
    CHECK(VobrinHostAllowGuest(instance, 1, true) == VOBRIN_ERR_NOT_RUNNING);
    CHECK(VobrinHostStart(instance, VOBRIN_HOST_GAME, NULL, "session") == VOBRIN_OK);
    CHECK(VobrinHostStart(instance, VOBRIN_HOST_GAME, NULL, "session") == VOBRIN_ERR_BUSY);
    memset(&status, 0, sizeof status);
    VobrinHostGetStatus(instance, &status);
    CHECK(status.running == 1 && status.invalidSession == 0);
    CHECK(status.config.maxGuests == 20);
    CHECK(status.config.name[0] != 0); /* the host name */
    /* Starting from the reported configuration means that only desc differs in the
       VobrinHostSetConfig call. */
    config = status.config;
    strcpy(config.desc, "from the application");
    CHECK(VobrinHostSetConfig(instance, &config, NULL) == VOBRIN_OK);
    VobrinHostGetStatus(instance, &status);
    CHECK(strcmp(status.config.desc, "from the application") == 0);
    CHECK(VobrinHostAllowGuest(instance, 12345, true) == VOBRIN_OK);
    CHECK(!VobrinHostPollEvents(instance, 0, &event));
    VobrinHostStop(instance);
    VobrinHostGetStatus(instance, &status);
    CHECK(status.running == 0 && status.invalidSession == 1);
    CHECK(VobrinHostSetConfig(instance, NULL, NULL) == VOBRIN_ERR_NOT_RUNNING);
    /* Destroy stops a host that still runs. */
    CHECK(VobrinHostStart(instance, VOBRIN_HOST_GAME, NULL, "session") == VOBRIN_OK);
}

/* Connects with the default client configuration and disconnects; prints "connected". */
static void on_frame(const VobrinFrame *frame, const void *planes, void *opaque) {
    (void)frame;
    (void)planes;
    (void)opaque;
}

static void on_pcm(const int16_t *pcm, uint32_t frames, void *opaque) {
    (void)pcm;
    (void)frames;
    (void)opaque;
}

/* The session calls on an established connection whose host sends nothing. */
static void client_calls(VobrinInstance *instance) {
    VobrinMessage msg;
    VobrinClientEvent event;
    VobrinGuest *guests = NULL;
    int32_t sent;
    memset(&msg, 0, sizeof msg);
    msg.type = VOBRIN_MSG_KEYBOARD;
    msg.u.keyboard.code = 4;
    /* Either result passes, so the test does not depend on whether the message could be sent at
       once. */
    sent = VobrinClientSendMessage(instance, &msg);
    CHECK(sent == VOBRIN_OK || sent == VOBRIN_TIMEOUT);
    CHECK(VobrinClientSetConfig(instance, NULL) == VOBRIN_OK);
    CHECK(VobrinClientSetDimensions(instance, 0, 1280, 720, 1.0f) == VOBRIN_OK);
    /* The size is the one just accepted; only the last argument, 0.0 instead of 1.0, causes the
       refusal. */
    CHECK(VobrinClientSetDimensions(instance, 0, 1280, 720, 0.0f) == VOBRIN_ERR_UNSUPPORTED);
    CHECK(VobrinClientPollFrame(instance, 0, on_frame, 0, NULL) == VOBRIN_TIMEOUT);
    /* An index that is not a stream is told apart from a stream with no frame yet: 2 is refused, 0
       times out. */
    CHECK(VobrinClientPollFrame(instance, 2, on_frame, 0, NULL) == VOBRIN_ERR_UNSUPPORTED);
    CHECK(VobrinClientPollAudio(instance, on_pcm, 0, NULL) == VOBRIN_AUDIO_TIMEOUT);
    CHECK(!VobrinClientPollEvents(instance, 0, &event));
    CHECK(VobrinClientGetGuests(instance, &guests) == 0);
    CHECK(guests == NULL);
    sent = VobrinClientSendUserData(instance, 1, "hello");
    CHECK(sent == VOBRIN_OK || sent == VOBRIN_TIMEOUT);
}

/* Expects a plain 0 or false from the guest and event queries, but VOBRIN_ERR_NOT_RUNNING from the
   calls that act on a stream. The guest query is also given no place for its list. */
static void client_calls_without_session(VobrinInstance *instance) {
    VobrinClientEvent event;
    CHECK(VobrinClientGetGuests(instance, NULL) == 0);
    CHECK(VobrinClientPause(instance, 1, 1) == VOBRIN_ERR_NOT_RUNNING);
    CHECK(VobrinClientEnableStream(instance, 1, 1) == VOBRIN_ERR_NOT_RUNNING);
    CHECK(VobrinClientPollFrame(instance, 0, on_frame, 0, NULL) == VOBRIN_ERR_NOT_RUNNING);
    CHECK(!VobrinClientPollEvents(instance, 0, &event));
}

static void connect_to_host(const char *signal_port, const char *stun_port, const char *session,
                            const char *host) {
    VobrinConfig config;
    VobrinInstance *instance = NULL;
    char json[256];
    int32_t status = VOBRIN_ERR_BUSY;
    int i;

    config.upnp = 0;
    config.clientPort = 0;
    config.hostPort = 0;
    /* atoi turns an argument that is not a number into 0, so a mistyped port shows up only as a
       failed connection. */
    snprintf(json, sizeof json,
             "{\"ssHost\":\"127.0.0.1\",\"ssPort\":%d,\"ssInsecure\":true,"
             "\"stunAddress\":\"127.0.0.1\",\"stunPort\":%d}",
             atoi(signal_port), atoi(stun_port));
    CHECK(VobrinInit(0x50001, &config, json, &instance) == VOBRIN_OK);
    if (instance == NULL) return;
    CHECK(VobrinClientGetStatus(instance, NULL) == VOBRIN_ERR_NOT_RUNNING);
    CHECK(VobrinClientConnect(instance, NULL, session, host) == VOBRIN_OK);
    /* VobrinClientConnect returns before the connection stands, so the status is polled up to 2000
       times with 10 ms pauses, about 20 s. Any nonzero status keeps the loop going, so a failed
       attempt also takes the full wait. */
    for (i = 0; i < 2000; i++) {
        struct timespec pause = {0, 10000000};
        status = VobrinClientGetStatus(instance, NULL);
        if (status == 0) break;
        nanosleep(&pause, NULL);
    }
    CHECK(status == 0);
    if (status == 0) {
        client_calls(instance);
        printf("connected\n");
    }
    /* Output to a pipe is buffered; without the flush a reader might not see "connected" until the
       program exits. */
    fflush(stdout);
    VobrinClientDisconnect(instance);
    client_calls_without_session(instance);
    CHECK(VobrinClientGetStatus(instance, NULL) == VOBRIN_ERR_NOT_RUNNING);
    VobrinDestroy(instance);
}

int main(int argc, char **argv) {
    VobrinConfig config;
    VobrinConfig got;
    VobrinInstance *instance = NULL;
    VobrinDecoder decoders[2];
    VobrinOutput output;
    int32_t n;

    CHECK(VobrinVersion() == 0x50001);
    VobrinSetLogCallback(on_log, &failures);

    CHECK(VobrinInit(0x40000, NULL, NULL, &instance) == VOBRIN_ERR_VERSION);
    CHECK(instance == NULL);

    config.upnp = 0; /* nothing leaves the machine */
    config.clientPort = 40100;
    config.hostPort = 40200;
    CHECK(VobrinInit(0x50001, &config, "{\"ssInsecure\":true,\"stunPort\":3479}", &instance) ==
          VOBRIN_OK);
    CHECK(instance != NULL);

    /* Filled with ones first, so that the upnp value of 0 checked below must have been written by
       VobrinGetConfig. */
    memset(&got, 0xFF, sizeof got);
    VobrinGetConfig(instance, &got);
    CHECK(got.upnp == 0);
    CHECK(got.clientPort == 40100);
    CHECK(got.hostPort == 40200);
    CHECK(VobrinGetBuffer(instance, 1) == NULL);

    n = VobrinGetDecoders(decoders, 2);
    CHECK(n >= 1 && n <= 2);
    CHECK(strcmp(decoders[0].name, "Software") == 0);
    CHECK(VobrinGetOutputs(&output, 1) == 1);
    CHECK(strcmp(output.name, "Main Display") == 0);
    /* The result is bounded by the capacity passed in: 0 here, although the call above found an
       output. */
    CHECK(VobrinGetOutputs(&output, 0) == 0);

    host_calls(instance);

    VobrinDestroy(instance);
    VobrinDestroy(NULL);
    /* Five counts the program name and four arguments; with any other number the connection part
       is skipped without an error. */
    if (argc == 5) connect_to_host(argv[1], argv[2], argv[3], argv[4]);
    VobrinFree(NULL);
    VobrinSetLogCallback(NULL, NULL);

    if (failures == 0) printf("application test passed\n");
    return failures == 0 ? 0 : 1;
}
