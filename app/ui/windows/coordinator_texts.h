#pragma once

#include <QString>

#include <string>

namespace tessarine {

// A text of the coordinator's windows and alerts by its English key, in the
// Linux wording where the key names another system's place, translated.
QString coordinatorText(const char* key);
// The same with "%@" replaced by `name`, inserted as it is.
QString coordinatorText(const char* key, const std::string& name);

}  // namespace tessarine
