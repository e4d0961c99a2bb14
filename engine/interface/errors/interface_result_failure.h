#pragma once

#include <optional>

#include "base/values/uuid.h"
#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

// An error that stands for one failed result of the C interface, as the
// sector layer reports them; the open diagnostics classify it by that result.
class InterfaceResultFailure {
public:
    virtual TVMTVCResult interfaceResult() const noexcept = 0;
    virtual std::optional<Uuid> openDiagnosticID() const = 0;

protected:
    ~InterfaceResultFailure() = default;
};

}  // namespace tessarine
