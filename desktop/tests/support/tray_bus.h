// tray_bus.h — the tray as a tray host sees it over the session bus: the
// item's properties and methods, a left click as the host's Activate, the
// menu read with dbusmenu's GetLayout and its items activated with Event,
// and a stand-in StatusNotifierWatcher, with a host, that items register with
// (one that answers, or one that hangs).
// Guarantees: every call is bounded; GIO stays in tray_bus.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GVariant GVariant;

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
    // A text property of the item ("Title", "IconName", "Menu", …).
    std::optional<std::string> property(const std::string& dest, const std::string& name);
    // A boolean property of the item ("ItemIsMenu").
    std::optional<bool> flag(const std::string& dest, const std::string& name);
    // The item's methods as its introspection data lists them (which is
    // how GNOME's AppIndicator extension decides whether it can activate).
    std::vector<std::string> methods(const std::string& dest);
    // A left click on the icon, as a host sends it: Activate(x, y). False
    // when the item answered with an error (a host then shows the menu).
    bool activate_item(const std::string& dest);
    // Activates the item with this label as a host does on a click.
    bool click(const std::string& dest, const std::string& label);
    // Activates the item with this id, as a host does that still shows the
    // menu it read when the item had it.
    bool activate(const std::string& dest, int id);

    // How the stand-in watcher answers: at once, or not at all (a hung one,
    // as a stuck panel is), each call held until answer_first_question.
    enum class Answers { AtOnce, Held };

    // Claims org.kde.StatusNotifierWatcher, with a host registered, and
    // records every item that registers with it. The watcher goes with the
    // TrayBus.
    bool serve_watcher(Answers answers = Answers::AtOnce);
    std::optional<std::string> wait_registered(std::chrono::milliseconds timeout = 60s);
    // A held watcher: waits until it holds a question whether a host is
    // registered.
    bool wait_host_question(std::chrono::milliseconds timeout = 60s);
    // A held watcher: answers the first question whether a host is
    // registered (yes), and every call it held before it; the others stay
    // unanswered.
    void answer_first_question();

    struct Watcher;

private:
    GVariant* item_property(const std::string& dest, const std::string& name);

    void* connection_ = nullptr;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace kelmor::desktop::testing
