#pragma once

// Why a windowed application must not run, and the alert that says so.

#include <string>
#include <variant>
#include <vector>

#include "app/runtime/alert_content.h"

namespace tessarine {

struct LaunchBlock {
    struct InvalidEntitlements {
        std::vector<std::string> missing;
        friend bool operator==(const InvalidEntitlements&, const InvalidEntitlements&) = default;
    };
    // The lock is another process's, or its file cannot be opened.
    struct DuplicateInstance {
        friend bool operator==(const DuplicateInstance&, const DuplicateInstance&) = default;
    };
    std::variant<InvalidEntitlements, DuplicateInstance> reason;
    friend bool operator==(const LaunchBlock&, const LaunchBlock&) = default;
};

// The entitlements this copy lacks, in the order of the check. Linux grants
// the shared records and folders to every process of the user: none.
std::vector<std::string> missingLaunchEntitlements();

// "Tessarine Mount cannot start" with one bullet per missing entitlement, or
// "Tessarine Mount is already running"; one button, "Quit".
AlertContent makeLaunchBlockAlert(const LaunchBlock& block);

}  // namespace tessarine
