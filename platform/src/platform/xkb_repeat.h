// xkb_repeat.h — XKB's detectable auto-repeat for one X connection. Written in
// C: the XKB header names a structure member "explicit", which C++ refuses.
#pragma once

#include <xcb/xcb.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks the server to send a held key's repeats as presses without releases;
// answers whether it agreed (0 without the XKB extension).
int kelmor_xkb_detectable_repeat(xcb_connection_t* conn);

#ifdef __cplusplus
}
#endif
