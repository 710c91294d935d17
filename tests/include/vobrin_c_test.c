// Builds the public header as C (the header's own layout checks run at compile time) and checks
// at run time what a C application sees of the records.
#include "include/vobrin.h"

#include <stdio.h>
#include <string.h>

#ifdef VOBRIN_EXPECT_ASSERT_FAILURE
// Compiled only by the test that proves a wrong layout stops the build.
VOBRIN_CHECK_SIZE(VobrinConfig, 13);
#endif

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

int main(void) {
    VobrinMessage msg;
    VobrinClientEvent ev;
    VobrinHostEvent hev;
    VobrinGuest guests[2];
    unsigned char bytes[32];

    // A gamepad-state message as raw little-endian bytes.
    memset(&msg, 0, sizeof msg);
    msg.type = VOBRIN_MSG_GAMEPAD_STATE;
    msg.u.gamepadState.id = 0x01020304u;
    msg.u.gamepadState.buttons = 0xA1B2u;
    msg.u.gamepadState.thumbLX = -2;
    msg.u.gamepadState.thumbRY = 0x1234;
    msg.u.gamepadState.leftTrigger = 0xEE;
    msg.u.gamepadState.rightTrigger = 0x7F;
    memcpy(bytes, &msg, sizeof msg);
    {
        static const unsigned char want[20] = {8,    0,    0, 0, 4, 3, 2,    1,    0xB2, 0xA1,
                                               0xFE, 0xFF, 0, 0, 0, 0, 0x34, 0x12, 0xEE, 0x7F};
        check(memcmp(bytes, want, sizeof want) == 0, "gamepad state bytes");
    }

    // A message without payload still has the full size.
    memset(&msg, 0, sizeof msg);
    msg.type = VOBRIN_MSG_NONE;
    check(sizeof msg == 20, "type 9 message size");

    // The cursor event's key follows the cursor record at the end of the union.
    memset(&ev, 0, sizeof ev);
    ev.type = VOBRIN_CLIENT_EVENT_CURSOR;
    ev.u.cursor.cursor.positionX = -1;
    ev.u.cursor.key = 0xCAFEu;
    memcpy(bytes, &ev, sizeof ev);
    check(bytes[0] == 1 && bytes[8] == 0xFF && bytes[11] == 0xFF, "cursor event position");
    check(bytes[28] == 0xFE && bytes[29] == 0xCA && bytes[31] == 0, "cursor event key");

    // Host events keep the guest record whole before the per-type fields.
    memset(&hev, 0, sizeof hev);
    hev.guest.owner = 1;
    hev.u.guestState.status = -13014;
    memcpy(bytes, (const unsigned char *)&hev + 180, 12);
    check(bytes[0] == 1, "host event guest owner at 180");
    check(bytes[4] == 0x2A && bytes[5] == 0xCD && bytes[6] == 0xFF && bytes[7] == 0xFF,
          "host event status at 184");

    // Guest arrays are packed at 180 bytes per record.
    check((const char *)&guests[1] - (const char *)&guests[0] == 180, "guest array stride");

    check(VOBRIN_ERR_SOCKET_BASE == -800000 && VOBRIN_ERR_SSL_BASE == -600000, "error bases");

    if (failures) return 1;
    puts("ok");
    return 0;
}
