// fake_portal.h — a stand-in for the XDG desktop portal's settings on a test's
// own session bus: it owns org.freedesktop.portal.Desktop and answers the
// appearance's color-scheme as the real portal does, in either version of
// the interface, and announces changes with SettingChanged.
// Guarantees: the name is owned when the constructor returns (or serving()
// is false); every wait is bounded; GIO stays in fake_portal.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelmor::platform::testing {

class FakePortal {
public:
    // 1: Read only (portals before ReadOne); 2: ReadOne and Read.
    FakePortal(const std::string& bus_address, int version, std::uint32_t color_scheme);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    bool serving() const;
    // Changes the value and announces it.
    void set(std::uint32_t color_scheme);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::platform::testing
