/*
 * Checks that XKB is present, negotiates its version, then sets one per-client flag, in that
 * order; failure at any step gives 0.
 */
#include "platform/xkb_repeat.h"

#include <xcb/xkb.h>

#include <stdlib.h>

int kelmor_xkb_detectable_repeat(xcb_connection_t* conn) {
    /* The connection owns this cached reply, so unlike the two below it is not freed. */
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xkb_id);
    if (!ext || !ext->present) return 0;
    xcb_xkb_use_extension_reply_t* use = xcb_xkb_use_extension_reply(
        conn, xcb_xkb_use_extension(conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), NULL);
    const int supported = use && use->supported;
    free(use);
    if (!supported) return 0;
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    /* Passing flag as both change mask and value leaves the client's other flags untouched. */
    xcb_xkb_per_client_flags_reply_t* flags = xcb_xkb_per_client_flags_reply(
        conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), NULL);
    const int on = flags && (flags->value & flag) != 0;
    free(flags);
    return on;
}
