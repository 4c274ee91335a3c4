// support/fake_secret_service.h — a Secret Service (org.freedesktop.secrets)
// on a test's own session bus, for the keychain against states a real one
// shows only by hand: locked, no collection open, prompts refused, dismissed
// or never answered, reads refused, writes and deletes answered but not done,
// calls that never get an answer.
// It speaks as much of the Service, Collection, Item, Prompt and Session
// interfaces as a client needs, with the "plain" session only (libsecret
// falls back to it), and runs on a thread and main context of its own.
#pragma once

#include "support/temp_dir.h"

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

    struct Behaviour {
        bool has_default = true;  // ReadAlias("default") names the collection (a database is open)
        bool locked = false;      // the collection is locked
        Answer unlock = Answer::accept;
        bool confirm_access = false;  // an item not made by this client needs the user's consent
        Answer access = Answer::accept;
        bool confirm_delete = false;  // deleting an item first asks the user
        Answer deletion = Answer::accept;
        bool refuse_reads = false;        // GetSecrets leaves every item out
        bool drop_writes = false;         // CreateItem answers success and stores nothing
        bool keep_deleted = false;        // Delete answers success and removes nothing
        bool hold_calls = false;          // no method call gets an answer
        bool hold_locked_search = false;  // SearchItems waits for an unlock while locked
    };

    // Owns org.freedesktop.secrets on the bus at the address.
    explicit FakeSecretService(const std::string& bus_address);
    ~FakeSecretService();
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Forgets every item, prompt, count and refusal, answers held calls with
    // an error, and behaves as told from now on.
    void reset(Behaviour behaviour);
    void reset() { reset(Behaviour{}); }
    void set_behaviour(Behaviour behaviour);

    // An item filed by some other client (or an earlier run), under the
    // keychain's attributes.
    void put(const std::string& service, const std::string& account, std::vector<uint8_t> secret);
    std::optional<std::vector<uint8_t>> peek(const std::string& service, const std::string& account) const;
    size_t item_count() const;

    // Method calls received, by member name ("CreateItem", "Prompt", …).
    size_t calls(std::string_view method) const;
    // Prompts the client dismissed itself.
    size_t client_dismissals() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::testing
