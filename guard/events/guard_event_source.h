#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "guard/events/guard_event_message.h"

namespace tessarine {

// What a source delivers; the features the service reports follow it.
struct GuardEventSourceCapabilities {
    bool unlinkAndRenamePermissions = false;
    bool creationNotifications = false;
    bool mountNotifications = false;

    // Managed operations rest on refusing unlink and rename per request.
    bool supportsManagedFileOperations() const noexcept { return unlinkAndRenamePermissions; }
    // Creation ownership rests on seeing each creation.
    bool supportsCreationOwnership() const noexcept { return creationNotifications; }
};

// Where file events come from. The handler runs on the source's callback
// thread and answers every permission message through answerPermission or
// answerOpen before it returns.
class GuardEventSource {
public:
    using Handler = std::function<void(const GuardEventMessage&)>;

    virtual ~GuardEventSource() = default;
    virtual GuardEventSourceCapabilities capabilities() const = 0;
    // Starts delivering to `handler`; false with a reason when the source cannot run.
    virtual bool connect(Handler handler, std::string& reason) = 0;
    // Answers guard_event::kRespondSuccess or the failure of the response call.
    // An open is answered with the access it may keep, anything else with allow or deny.
    virtual uint32_t answerPermission(const GuardEventMessage& message, bool allow) = 0;
    virtual uint32_t answerOpen(const GuardEventMessage& message, uint32_t allowedFlags) = 0;
};

}  // namespace tessarine
