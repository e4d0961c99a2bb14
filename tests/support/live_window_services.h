#pragma once

// The live window hooks' services with nothing but what every test gives:
// the manager, the alerts, the clock and a cloud domain. A test sets the
// members its windows need. And the live windows over a frame store and
// defaults of the test's own.

#include <filesystem>

#include "app/ui/windows/live_window_coordinator_factory.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "app/ui/windows/window_factory.h"
#include "app/ui/windows/window_frames.h"
#include "platform/defaults/user_defaults.h"
#include "tests/support/uninstalled_cloud_domain.h"

namespace tessarine::testing {

inline LiveWindowServices liveWindowServices(VolumeManager& manager, AlertPresenter& alerts, Clock& clock,
                                             CloudDomain& cloudDomain = uninstalledCloudDomain()) {
    return LiveWindowServices{manager, alerts, clock, nullptr, nullptr, nullptr, {}, {},
                              {},      {},     {},    {},      {},      {},      {}, cloudDomain};
}

// The live windows, their frames and the library's resize mark kept in
// `settingsFile`, without the menu commands' keys; `made` counts them.
class FramedLiveWindows final : public LiveWindowCoordinatorFactory {
public:
    FramedLiveWindows(const LiveWindowServices& services, const std::filesystem::path& settingsFile)
        : LiveWindowCoordinatorFactory(services), frames_(settingsFile), defaults_(settingsFile) {}

    OwnedWindow makeWindow(const WindowRequest& request, ManagedWindowDelegate& delegate,
                           const Content& content) override {
        ++made;
        return makeCoordinatedWindow(request, delegate, content, frames_, defaults_);
    }
    void libraryUserResized() override { defaults_.set(kStorageLibraryUserResizedKey, true); }

    int made = 0;

private:
    WindowFrameStore frames_;
    UserDefaults defaults_;
};

}  // namespace tessarine::testing
