// support/fake_secret_store.h — an in-memory SecretStore for tests: counts every call
// by operation and fails chosen operations with a chosen SecretError.
// Thread-safe, so concurrency tests can share one instance.
#pragma once

#include "store/secrets.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::testing {

enum class SecretOp { Get, Set, Remove, Exists };

class FakeSecretStore final : public secrets::SecretStore {
public:
    static constexpr int kAlways = -1;

    Result<std::optional<std::vector<uint8_t>>, secrets::SecretError> get(const secrets::SecretName& name) override;
    Result<void, secrets::SecretError> set(const secrets::SecretName& name, std::span<const uint8_t> bytes) override;
    Result<void, secrets::SecretError> remove(const secrets::SecretName& name) override;
    Result<bool, secrets::SecretError> exists(const secrets::SecretName& name) override;

    // Direct access that is neither counted nor failed.
    void put(const secrets::SecretName& name, std::vector<uint8_t> bytes);
    void put_text(const secrets::SecretName& name, std::string_view text);
    void erase(const secrets::SecretName& name);
    std::optional<std::vector<uint8_t>> peek(const secrets::SecretName& name) const;
    size_t entry_count() const;

    // Calls made so far, by operation and in all.
    size_t calls(SecretOp op) const;
    size_t total_calls() const;
    void reset_counts();

    // The next `times` calls of op (every call with kAlways) fail with error.
    // A failed call is counted but changes nothing.
    void fail(SecretOp op, secrets::SecretError error, int times = kAlways);
    // Every operation fails with error, as a store that cannot be reached.
    void fail_all(secrets::SecretError error);
    void heal();

    // Every counted call sleeps this long first, to widen race windows.
    void set_delay(std::chrono::milliseconds delay);

private:
    struct Failure {
        secrets::SecretError error;
        int times;
    };
    // Counts the call and returns its injected failure, if any.
    std::optional<secrets::SecretError> enter(SecretOp op);

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<uint8_t>> entries_;
    std::map<SecretOp, size_t> calls_;
    std::map<SecretOp, Failure> failures_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace kelmor::testing
