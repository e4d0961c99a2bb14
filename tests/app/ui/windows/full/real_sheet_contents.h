#pragma once

// The real password and key-block backup sheets as window contents, for
// tests that show the coordinator's windows.

#include <functional>

#include "app/ui/windows/storage_operation_window_hooks.h"

namespace tessarine::testing {

std::function<QWidget*(ChangeStoragePasswordModel&)> realPasswordSheet();
std::function<QWidget*(StorageHeaderBackupModel&)> realBackupSheet();

}  // namespace tessarine::testing
