/*
 * Keeps secrets in a map keyed by the account alone and lets a test plan failures and delays for
 * the store operations. Each of get, set, remove and exists goes through enter first, which counts
 * the call, picks up a planned failure and sleeps; the map is touched only when no failure comes
 * back. One non-recursive mutex guards all the state and the helpers lock it themselves, so none
 * of them may be called with it held.
 */
#include "support/fake_secret_store.h"

#include <thread>

namespace kelmor::testing {

using secrets::SecretError;
using secrets::SecretName;

std::optional<SecretError> FakeSecretStore::enter(SecretOp op) {
    std::chrono::milliseconds delay;
    std::optional<SecretError> failure;
    {
        std::lock_guard lock(mutex_);
        ++calls_[op];
        // Delay and failure are copied out under the lock, so the sleep below needs no lock and
        // calls on other threads can overlap.
        delay = delay_;
        if (auto it = failures_.find(op); it != failures_.end()) {
            failure = it->second.error;
            // The error is copied before the count drops, since erasing ends the entry. With times
            // 2, the first call leaves 1, the second reaches 0 and erases, and the third succeeds.
            if (it->second.times != kAlways && --it->second.times == 0) failures_.erase(it);
        }
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return failure;
}

Result<std::optional<std::vector<uint8_t>>, SecretError> FakeSecretStore::get(const SecretName& name) {
    if (auto failure = enter(SecretOp::Get)) return unexpected(*failure);
    return peek(name);
}

Result<void, SecretError> FakeSecretStore::set(const SecretName& name, std::span<const uint8_t> bytes) {
    if (auto failure = enter(SecretOp::Set)) return unexpected(*failure);
    put(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return {};
}

Result<void, SecretError> FakeSecretStore::remove(const SecretName& name) {
    if (auto failure = enter(SecretOp::Remove)) return unexpected(*failure);
    erase(name);
    return {};
}

Result<bool, SecretError> FakeSecretStore::exists(const SecretName& name) {
    if (auto failure = enter(SecretOp::Exists)) return unexpected(*failure);
    std::lock_guard lock(mutex_);
    return entries_.count(name.account()) > 0;
}

void FakeSecretStore::put(const SecretName& name, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    entries_[name.account()] = std::move(bytes);
}

void FakeSecretStore::put_text(const SecretName& name, std::string_view text) {
    put(name, std::vector<uint8_t>(text.begin(), text.end()));
}

void FakeSecretStore::erase(const SecretName& name) {
    std::lock_guard lock(mutex_);
    entries_.erase(name.account());
}

std::optional<std::vector<uint8_t>> FakeSecretStore::peek(const SecretName& name) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name.account());
    // An absent entry gives nullopt, which get passes on as a success without a value, not as an
    // error.
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

size_t FakeSecretStore::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

size_t FakeSecretStore::calls(SecretOp op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

size_t FakeSecretStore::total_calls() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [op, count] : calls_) n += count;
    return n;
}

void FakeSecretStore::reset_counts() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakeSecretStore::fail(SecretOp op, SecretError error, int times) {
    std::lock_guard lock(mutex_);
    // Zero leaves an earlier plan for the operation in place; any other count replaces it.
    if (times == 0) return;
    failures_.insert_or_assign(op, Failure{std::move(error), times});
}

void FakeSecretStore::fail_all(SecretError error) {
    // Takes the lock once per operation, so a concurrent call may run between two of them.
    for (SecretOp op : {SecretOp::Get, SecretOp::Set, SecretOp::Remove, SecretOp::Exists}) fail(op, error);
}

void FakeSecretStore::heal() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void FakeSecretStore::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

}  // namespace kelmor::testing
