#pragma once

#include <string>

#include "base/errors/error.h"

namespace tessarine {

// A temporary formatted image that could not be made, checked or closed;
// `detail` carries what the formatters said and where the workspace is.
class HiddenFilesystemPreparationError final : public ErrorOf<HiddenFilesystemPreparationError> {
public:
    explicit HiddenFilesystemPreparationError(std::string detail) : detail(std::move(detail)) {}

    std::string detail;

    std::string errorDomain() const override { return "TessarineEngine.HiddenFilesystemPreparationError"; }
    int errorCode() const override { return 1; }
    std::string description() const override { return "The selected file system could not be prepared.\n" + detail; }
};

}  // namespace tessarine
