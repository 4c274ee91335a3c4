/*
 * Checks the wording that callers get when libsecret, D-Bus or GIO reports a failure. map_error
 * goes by the error's domain and code to choose between "no credential store is available" and
 * "the credential store refused", then adds a text of its own or the GError's message. The errors
 * are built by hand, so no keyring or bus is needed.
 */
#include "store/secrets/keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace kelmor::secrets::keychain {
namespace {

TEST(KeychainMapError, ClientFailuresToSecretErrors) {
    struct Case {
        GQuark domain;
        int code;
        const char* text;
        std::string want;
    };
    // The domain alone does not decide: among the D-Bus codes, an unknown service or a missing
    // reply means unavailable, while an unknown object is a refusal. Locked and protocol errors
    // lose their original text; the others keep it.
    const Case cases[] = {
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot create an item in a locked collection",
         "no credential store is available on this system: the keyring is locked"},
        {SECRET_ERROR, SECRET_ERROR_PROTOCOL, "received an invalid secret",
         "the credential store refused: the stored entry has an unexpected format"},
        {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "No such secret item",
         "the credential store refused: No such secret item"},
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "The name org.freedesktop.secrets was not provided",
         "no credential store is available on this system: The name org.freedesktop.secrets was not provided"},
        {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "Timeout was reached",
         "no credential store is available on this system: Timeout was reached"},
        {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Object does not exist",
         "the credential store refused: Object does not exist"},
        {G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed",
         "no credential store is available on this system: The connection is closed"},
        {G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot autolaunch D-Bus without X11 $DISPLAY",
         "no credential store is available on this system: Cannot autolaunch D-Bus without X11 $DISPLAY"},
        {G_FILE_ERROR, G_FILE_ERROR_FAILED, "odd", "the credential store refused: odd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        GError* e = g_error_new_literal(c.domain, c.code, c.text);
        EXPECT_EQ(map_error(e).message(), c.want);
        // map_error leaves the GError to its caller, so each one is freed here.
        g_error_free(e);
    }
    GError* locked = g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "locked");
    // The cause tells a locked keyring apart as a value, without comparing message text.
    EXPECT_EQ(map_error(locked).cause(), SecretError::Cause::Locked);
    g_error_free(locked);
}

TEST(KeychainMapError, WaitsAreToldInTheirUnit) {
    using namespace std::chrono_literals;
    // Whole seconds are told in seconds, with a singular for one; 250 ms stays in milliseconds, as
    // cutting it to seconds would say 0.
    EXPECT_EQ(no_answer_within(5s), "the keyring did not answer within 5 seconds");
    EXPECT_EQ(no_answer_within(1s), "the keyring did not answer within 1 second");
    EXPECT_EQ(prompt_unanswered_within(250ms), "the keyring's prompt was not answered within 250 ms");
}

}  // namespace
}  // namespace kelmor::secrets::keychain
