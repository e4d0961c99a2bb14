#pragma once

// How the coordinator holds its windows: by identity, through what it needs
// of them, and what a window tells the one that made it.

#include <memory>

namespace tessarine {

class ManagedWindow {
public:
    virtual ~ManagedWindow() = default;
    // Closes the window as the user would: the delegate may refuse.
    virtual void close() = 0;
    // Brings it forward and gives it the keyboard.
    virtual void raise() = 0;
    // Ends the object once its owner drops it; a window in the middle of its
    // own event handling goes on the next turn.
    virtual void dispose() { delete this; }
};

// What a coordinator window asks of its delegate.
class ManagedWindowDelegate {
public:
    virtual ~ManagedWindowDelegate() = default;
    virtual bool windowShouldClose(ManagedWindow& window) = 0;
    virtual void windowWillClose(ManagedWindow& window) = 0;
    // Escape pressed without Ctrl, Alt or Meta and no window-modal child
    // open: true when the delegate took it.
    virtual bool handleEscape(ManagedWindow& window) = 0;
    // The user stopped resizing the window.
    virtual void windowDidEndLiveResize(ManagedWindow& window) = 0;
};

struct ManagedWindowDisposer {
    void operator()(ManagedWindow* window) const {
        if (window) window->dispose();
    }
};
using OwnedWindow = std::unique_ptr<ManagedWindow, ManagedWindowDisposer>;

}  // namespace tessarine
