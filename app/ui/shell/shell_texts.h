#pragma once

// Texts of the shell whose words name a place or product of another
// platform, each with the Linux counterpart in the same sentence:
//
// | was                                   | here                                   |
// |---------------------------------------|----------------------------------------|
// | "macOS did not allow normal eject, …" | "Linux did not allow normal eject, …"  |
// | "macOS denied access. …"              | "Linux denied access. …"               |
// | "… and privacy permissions."          | "… and security policies."             |
//
// Used as translation keys, as they stand.

namespace tessarine {

inline constexpr const char* kNoOpenFilesDetectedText =
    "Linux did not allow normal eject, but no applications with currently open files were detected.";

inline constexpr const char* kAccessDeniedText =
    "Linux denied access. Check the file and folder permissions, locked state, and security policies. "
    "Administrator approval does not give this app extra filesystem access.";

}  // namespace tessarine
