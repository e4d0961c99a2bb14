#pragma once

// The library's live hooks, except that no saved password is looked up, so
// that the machine's Secret Service plays no part.

#include "app/ui/library/live_saved_storage_library_hooks.h"

namespace tessarine::testing {

class PasswordlessLibraryHooks final : public LiveSavedStorageLibraryHooks {
public:
    using LiveSavedStorageLibraryHooks::LiveSavedStorageLibraryHooks;

    bool hasSavedPassword(const Uuid&) override { return false; }
};

}  // namespace tessarine::testing
