#pragma once

#include <string_view>

namespace tessarine::exfat_copy_diagnostic {

inline constexpr std::string_view kRootDirectoryPrefix = "TVM-ExFAT-Diagnostic.";

// Whether `root` may be an exFAT diagnostic's root: a directory right inside
// a volume mounted under `mountRoot` (an absolute path without a trailing
// slash), "<mountRoot>/<volume>/TVM-ExFAT-Diagnostic.<suffix>", at most 1024
// UTF-8 bytes, no NUL, the volume name neither empty nor "." nor "..", the
// last name 22 to 96 bytes. Says nothing about whether the directory exists.
bool validRootSyntax(std::string_view root, std::string_view mountRoot);

}  // namespace tessarine::exfat_copy_diagnostic
