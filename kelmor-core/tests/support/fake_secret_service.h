// support/fake_secret_service.h — a Secret Service (org.freedesktop.secrets)
// on a test's own session bus, for the keychain against states a real one
// shows only by hand: locked, no collection open, prompts refused, dismissed
// or never answered, reads refused, writes and deletes answered but not done,
// calls that never get an answer, a second collection (a second KeePassXC
// database) beside the default one or as the default, a service that
// restarts, a session it forgets, and KWallet's own interface for writing a
// wallet's file.
// It speaks as much of the Service, Collection, Item, Prompt and Session
// interfaces as a client needs, with the "plain" session only (libsecret
// falls back to it), and runs on a thread and main context of its own.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::testing {

// A dbus-daemon of the test's own that becomes this process's session bus
// (DBUS_SESSION_BUS_ADDRESS): it must come up before anything in the process
// touches the session bus. Stopped, by its pid, when it goes.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

class FakeSecretService {
public:
    // What the user does with a prompt.
    enum class Answer : uint8_t { accept, dismiss, never };
    // How a session the service no longer knows is answered: GNOME Keyring's
    // NoSession error, KWallet's "Can't find session …", or KeePassXC's
    // NoSession without words (an error with an empty body).
    enum class LostSession : uint8_t { gnome, kwallet, keepassxc };

    struct Behaviour {
        bool has_default = true;  // ReadAlias("default") names the collection (a database is open)
        bool locked = false;      // the collection is locked
        Answer unlock = Answer::accept;
        bool confirm_access = false;  // an item not made by this client needs the user's consent
        Answer access = Answer::accept;
        bool confirm_delete = false;  // deleting an item first asks the user
        Answer deletion = Answer::accept;
        bool refuse_reads = false;         // GetSecrets leaves every item out
        bool drop_writes = false;          // CreateItem answers success and stores nothing
        bool keep_deleted = false;         // Delete answers success and removes nothing
        bool hold_calls = false;           // no method call gets an answer
        bool hold_locked_search = false;   // SearchItems waits for an unlock while locked
        Answer creation = Answer::accept;  // CreateCollection's prompt (a new keyring's password)
        bool hold_open_session = false;    // OpenSession gets no answer (a service still starting)
        // KWallet: a wallet's file is written only when a client asks
        // (org.kde.KWallet.sync; its own timer never runs here), and a restart
        // brings back what the files hold.
        bool written_on_sync = false;
    };

    // Owns org.freedesktop.secrets on the bus at the address.
    explicit FakeSecretService(const std::string& bus_address);
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Forgets every item, prompt, count and refusal, answers held calls with
    // an error and prompts left open as dismissed, and behaves as told from now on.
    void reset(Behaviour behaviour);
    void reset() { reset(Behaviour{}); }
    void set_behaviour(Behaviour behaviour);

    // A collection besides the default "login" one (Label as given), open,
    // unlocked and searched before it; reset() keeps it, open and unlocked.
    void add_collection(const std::string& name, const std::string& label);
    // Open: its database is open, so searches see its items.
    void set_collection(const std::string& name, bool open, bool locked);
    // The collection the alias "default" names while it is open ("login"
    // unless told; reset() and a collection made on request set it back).
    void make_default(const std::string& collection);

    // Ends the prompts shown and left unanswered (Answer::never) as told.
    void answer_open_prompts(Answer answer);
    // As a keyring daemon started again: the name on a new connection, every
    // session and prompt forgotten, the items kept.
    void restart();
    // Forgets every session; calls with one are refused as told.
    void forget_sessions(LostSession how);
    // Owns a second name on the service's connection, as GNOME Keyring owns
    // "org.gnome.keyring" and KeePassXC its own; empty gives it up.
    void also_own(const std::string& name);

    // An item filed by some other client (or an earlier run), under the
    // keychain's attributes, in the collection, written at the time given
    // (seconds since the epoch; now unless told). It is on disk.
    void put(const std::string& service, const std::string& account, std::vector<uint8_t> secret,
             const std::string& collection = "login", std::optional<uint64_t> modified = std::nullopt);
    std::optional<std::vector<uint8_t>> peek(const std::string& service, const std::string& account,
                                             const std::string& collection = "login") const;
    size_t item_count() const;

    // Method calls received, by member name ("CreateItem", "Prompt", …).
    size_t calls(std::string_view method) const;
    // Prompts the client dismissed itself.
    size_t client_dismissals() const;
    // Prompts the client showed.
    size_t prompts_shown() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A private bus and a fake Secret Service on it for the whole test binary:
// they come up before anything in the process reaches the session bus, and
// live as long as the process. Registered once per binary:
//   const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeSecretServiceEnvironment);
class FakeSecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // The binary's service, or nothing outside the environment's life.
    static FakeSecretService* service();

private:
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<FakeSecretService> service_;
};

}  // namespace kelmor::testing
