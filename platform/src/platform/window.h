// window.h — a top-level window holding one web view.
// Guarantees: created from its configuration, hidden unless asked otherwise;
// the user cannot make it smaller than its minimum size, and can resize a
// resizable one from its edges on every desktop. Every method runs on
// the main thread (post from elsewhere: App::post).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kelmor::platform {

// Straight RGBA, 8 bits a channel, rows from top to bottom.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> pixels;  // width * height * 4 bytes
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page = "/index.html";  // path on the application's own origin
    int width = 800;                   // of the content area, logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool centred = true;
    bool visible = false;     // shown when created
    bool decorations = true;  // the desktop's title bar and frame
    bool shadow = true;       // without decorations: keep the shadow and resize edges
    bool resizable = true;
    bool skip_taskbar = false;  // no taskbar entry
    std::optional<RgbaImage> icon;
};

class Window {
public:
    Window(const WindowConfig& config, GtkWindow* window, WebKitWebView* view);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }

    void show();  // maps it and raises it
    void hide();
    void unminimize();
    // A window kept out of taskbars enters them while it is minimized: a
    // window manager may refuse to minimize a window nobody could find again
    // (mutter does), and a minimized window is found there. One minimized
    // before it is shown starts minimized: mapped iconic where the window
    // manager honours that, else minimized once the manager has taken it in
    // (mutter, and under Wayland).
    void minimize();
    // Whether the window stays out of taskbars and window lists (while it
    // is not minimized).
    void set_skip_taskbar(bool skip);
    bool skips_taskbar() const { return skip_taskbar_; }
    void focus();  // gives it the input focus
    // The same for the user's action at that X server time (a hot-key press),
    // so that focus-stealing prevention lets it through.
    void focus(uint32_t time);
    bool visible() const;
    // Whether it is the toplevel that receives the keyboard.
    bool focused() const;
    bool minimized() const;
    bool maximized() const;
    // Maximizes it, or restores a maximized one (a double click on the
    // page's drag region); a window of fixed size stays as it is.
    void toggle_maximize();
    // Starts moving the window with the pointer (the page's drag region).
    void start_dragging();

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* view() const { return view_; }

private:
    void apply_skip_taskbar();

    std::string label_;
    GtkWindow* window_;
    WebKitWebView* view_;
    bool skip_taskbar_;
    bool minimizing_ = false;           // asked to minimize, and not yet shown normal again
    bool minimize_when_shown_ = false;  // asked before a window manager that starts none minimized took it in
};

// Builds the GTK window for the configuration around the view; not shown.
GtkWindow* make_gtk_window(const WindowConfig& config, WebKitWebView* view);

}  // namespace kelmor::platform
