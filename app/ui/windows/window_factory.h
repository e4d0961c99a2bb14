#pragma once

// The live window hooks: making a coordinator window around its content and
// bringing one forward.

#include <Qt>

#include <functional>

#include "app/ui/windows/managed_window.h"
#include "app/ui/windows/window_catalogue.h"
#include "platform/defaults/user_defaults.h"

class QWidget;

namespace tessarine {

class WindowFrameStore;

// Right to left when the user's first interface language is written so,
// else left to right; asked anew for every window.
Qt::LayoutDirection preferredLayoutDirection();

// A CoordinatedWindow titled and styled as asked, centred on the screen of
// the active window, then put where its saved frame says; a content height
// sizes it (keeping its top edge) unless the user already resized the
// library window (`defaults` holds that mark).
OwnedWindow makeCoordinatedWindow(const WindowRequest& request, ManagedWindowDelegate& delegate,
                                  const std::function<QWidget*()>& content, WindowFrameStore& frames,
                                  const UserDefaults& defaults);

}  // namespace tessarine
