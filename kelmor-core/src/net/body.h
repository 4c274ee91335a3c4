// net/body.h — a request body that points at large borrowed bytes (audio)
// instead of copying them, between bytes of its own (multipart heads, JSON).
// Guarantees: borrowed bytes stay alive through their owner for as long as
// the body exists; bytes without an owner are copied in.
// Not here: the multipart layout (http.h), sending (engine.h).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::providers::http {

// Bytes a body may point at: up to two stretches taken as one run (a part's
// own WAV header, then held samples), kept alive by owner. Without an owner
// a body copies them.
struct Borrowed {
    std::string_view first;
    std::string_view second;
    std::shared_ptr<const void> owner;
    // second is 16-bit little-endian samples that go out with -32768 as
    // -32767, fixed while they are copied out (no pass over them first).
    bool min_as_next = false;

    size_t size() const { return first.size() + second.size(); }
    // Whether the needle occurs anywhere in the run, across the seam too.
    bool contains(std::string_view needle) const;
};

class Body {
public:
    Body() = default;
    explicit Body(std::string bytes);

    void append(std::string_view bytes);
    void append(const Borrowed& bytes);
    // The Base64 of the bytes (with padding), made as the body is read
    // rather than held beside them.
    void append_base64(const Borrowed& bytes);
    void reserve(size_t own_bytes) { own_.reserve(own_bytes); }
    // Makes room for n more bytes of its own and returns where they go.
    char* extend(size_t n);

    size_t size() const { return size_; }
    bool borrows() const { return !owners_.empty(); }
    // Copies the bytes from at on into out; returns how many (0 at the end).
    size_t read(size_t at, std::span<char> out) const;
    // Every byte in one string; without borrowed bytes, its own bytes.
    std::string flat() const;
    const std::string& own() const { return own_; }

private:
    struct Piece {
        const char* borrowed;  // null: the bytes of own_ from own_at on
        size_t own_at;
        size_t size;
        bool min_as_next = false;
        const Borrowed* encoded = nullptr;  // the Base64 of these
    };
    void grow_own(size_t n);

    std::string own_;
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const void>> owners_;
    // Stable addresses: pieces point at them.
    std::vector<std::shared_ptr<const Borrowed>> encoded_;
    size_t size_ = 0;
};

}  // namespace kelmor::providers::http
