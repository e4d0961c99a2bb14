#pragma once

#include <optional>
#include <string>

#include "base/errors/error.h"

namespace tessarine {

// An error written for a person: its description is the localized text, and
// it may say what the person can do about it. An empty suggestion counts as
// one (the text then ends in a space), an absent one does not.
class LocalizedError : public Error {
public:
    virtual std::optional<std::string> recoverySuggestion() const = 0;
};

}  // namespace tessarine
