// tray_bus.h — the tray as a tray host sees it over the session bus: the
// indicator's menu read with dbusmenu's GetLayout and its items activated
// with Event, and a stand-in StatusNotifierWatcher that hosts can register with.
// Guarantees: every call is bounded; GIO stays in tray_bus.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::desktop::testing {

using namespace std::chrono_literals;

struct TrayItem {
    int id = 0;
    std::string label;
};

class TrayBus {
public:
    explicit TrayBus(const std::string& address);
    ~TrayBus();
    TrayBus(const TrayBus&) = delete;
    TrayBus& operator=(const TrayBus&) = delete;

    bool connected() const { return connection_ != nullptr; }

    // The menu's items, or nothing when the indicator does not answer (yet).
    std::optional<std::vector<TrayItem>> items(const std::string& dest);
    // Waits until the menu answers.
    std::optional<std::vector<TrayItem>> wait_items(const std::string& dest, std::chrono::milliseconds timeout = 60s);
    // Waits until the labels are these.
    bool wait_labels(const std::string& dest, const std::vector<std::string>& labels,
                     std::chrono::milliseconds timeout = 60s);
    // A text property of the indicator ("Title", "IconName", …).
    std::optional<std::string> property(const std::string& dest, const std::string& name);
    // Activates the item with this label as a host does on a click.
    bool click(const std::string& dest, const std::string& label);
    // Activates the item with this id, as a host does that still shows the
    // menu it read when the item had it.
    bool activate(const std::string& dest, int id);

    // Claims org.kde.StatusNotifierWatcher and records every item that
    // registers with it.
    bool serve_watcher();
    std::optional<std::string> wait_registered(std::chrono::milliseconds timeout = 60s);

    struct Watcher;

private:
    void* connection_ = nullptr;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace kelmor::desktop::testing
