// tray_bus.h — the tray as a tray host sees it over the session bus: the
// item's properties and methods, a left click as the host's Activate, the
// menu read with dbusmenu's GetLayout and its items activated with Event,
// and a stand-in StatusNotifierWatcher, with a host, that items register with
// (one that answers, or one that hangs; with a host from its start or only
// later; one that restarts), and the signals a host hears.
// Guarantees: every call is bounded; GIO stays in tray_bus.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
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
    // What an object's introspection data lists of one interface; empty
    // when it does not answer.
    struct Members {
        std::vector<std::string> methods;
        std::vector<std::string> signals;
        std::map<std::string, std::string> properties;  // name: type
    };
    Members members(const std::string& dest, const std::string& path, const std::string& interface);
    // Every property's type as Properties.GetAll gives it (a host reads them so).
    std::map<std::string, std::string> property_types(const std::string& dest, const std::string& path,
                                                      const std::string& interface);
    // The item's ToolTip: its title.
    std::optional<std::string> tooltip_title(const std::string& dest);
    // Calls a method with its arguments in GVariant's text form ("(1, 'x')");
    // nothing when it succeeded, else the error's D-Bus name.
    std::optional<std::string> call(const std::string& dest, const std::string& path, const std::string& interface,
                                    const std::string& method, const std::string& args);
    // A dbusmenu event on the item with this id, as a host sends it ("hovered",
    // "opened", "closed", "clicked"); nothing when answered, else the error's name.
    std::optional<std::string> menu_event(const std::string& dest, int id, const std::string& event);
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

    // Whether a host is registered with the watcher from its start, or only
    // later (register_host), as at a Plasma login, whose panel comes after
    // the programs started at login asked.
    enum class Host { Registered, Later };

    // Claims org.kde.StatusNotifierWatcher on a connection of its own and
    // records every item that registers with it. The watcher goes with the
    // TrayBus.
    bool serve_watcher(Answers answers = Answers::AtOnce, Host host = Host::Registered);
    // A host registers with the watcher now, which says so as real ones do
    // (StatusNotifierHostRegistered).
    void register_host();
    // The watcher ends and a new one, with a host, takes the name on another
    // connection (a restarted panel): the items it knew are forgotten.
    bool restart_watcher();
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

    std::string address_;
    void* connection_ = nullptr;
    std::unique_ptr<Watcher> watcher_;
};

// The signals one peer sends, as a host that caches what it read hears them:
// recorded on a connection and thread of their own from the moment it is made.
class BusSignals {
public:
    BusSignals(const std::string& address, const std::string& sender);
    ~BusSignals();
    BusSignals(const BusSignals&) = delete;
    BusSignals& operator=(const BusSignals&) = delete;

    struct Signal {
        std::string path;
        std::string interface;
        std::string member;
        std::string args;  // as GVariant prints them
    };
    // Waits for a signal of that interface and member after the first
    // `skip` such; nothing when none came in time.
    std::optional<Signal> wait(const std::string& interface, const std::string& member, std::size_t skip = 0,
                               std::chrono::milliseconds timeout = 60s);
    std::vector<Signal> seen();

    struct Recorder;

private:
    std::unique_ptr<Recorder> recorder_;
};

}  // namespace kelmor::desktop::testing
