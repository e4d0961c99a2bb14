#pragma once

// The reply-loss and the concurrent self-checks. Both start alike: two new
// connections that must report the same status. The reply-loss check proves
// that one diagnostic reply per connection can be withheld, that the service
// remembers it and that nothing else changes; the concurrent check proves
// that two preference changes against one revision make one change, and
// switches protection back on however it ends.

#include <string>

#include "app/protection/storage_guard_self_check.h"

namespace tessarine {

class StorageGuardAdditionalRunner final : public StorageGuardSelfCheck {
public:
    StorageGuardAdditionalRunner(Progress progress, StorageGuardSelfCheckServices& services)
        : StorageGuardSelfCheck(std::move(progress), services), services_(services) {}

    // The modes' entry: the report, or (after the failed line) the error.
    static StorageGuardSecurityResult runChecks(bool concurrent, Progress progress,
                                                StorageGuardSelfCheckServices& services);
    // Throws the failure that stops the run; both connections are
    // invalidated on the way out.
    StorageGuardSecurityReport run(bool concurrent);

    // Two changes to off against the initial revision, sent at once; then
    // protection on again. Throws the failure (after any restore it needed).
    StorageGuardSecurityReport runConcurrentRevisionCheck(StorageGuardDiagnosticTransport& first,
                                                          StorageGuardDiagnosticTransport& second,
                                                          const StorageGuardStatus& initialStatus);
    // Switches protection on again through `on`, from `base`, the status it
    // was switched off from; answers the status read after the change.
    StorageGuardStatus restoreClosedProtection(StorageGuardSecurityTransport& on, const StorageGuardStatus& base,
                                               const HeldSelfCheckAuthorization& authorization);

private:
    StorageGuardSecurityReport runReplyLossChecks(StorageGuardDiagnosticTransport& first,
                                                  StorageGuardDiagnosticTransport& second,
                                                  const StorageGuardStatus& initialStatus);
    // After a failure `error` from the frozen requests on: leaves protection
    // on (restoring it when it is not), then throws `error`, or the
    // failure of that recovery itself.
    [[noreturn]] void recover(StorageGuardSecurityTransport& first, const StorageGuardStatus& initialStatus,
                              HeldSelfCheckAuthorization& authorization, std::exception_ptr error);

    StorageGuardSelfCheckServices& services_;
};

}  // namespace tessarine
