#pragma once

// The coordinator's questions and notices as alert values, and the two
// questions the volume manager asks while it opens a storage.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "app/runtime/alert_content.h"
#include "app/runtime/localized_error.h"
#include "app/volumes/volume_types.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

class AlertPresenter;

// The longest holder text the in-use question shows, in user-perceived characters.
inline constexpr size_t kShownHolderGraphemes = 64;

// "Forget" (default) and "Cancel".
AlertContent forgetSavedPasswordAlert(const std::string& name);
// "Log Out" (default, destructive) and "Cancel".
AlertContent cloudLogOutAlert(CloudProviderKind provider);
// One provider, or every connected one for none: "Disconnect" (default,
// destructive) and "Cancel".
AlertContent cloudDisconnectAlert(std::optional<CloudProviderKind> provider);
// "Cancel" (default and Escape), "Open Read-Only", "Open for Writing Anyway…"
// (destructive). The holder is shown on one line and cut.
AlertContent markedStorageAlert(const std::string& name, const std::string& holder);
// "Cancel" (default and Escape), "Open for Writing" (destructive).
AlertContent exclusiveAccessAlert();
// One default button.
AlertContent alreadyOpenReadOnlyAlert();
// Before a key-block restore window: "Cancel" (default and Escape), "Continue".
AlertContent headerRestoreConfirmation();

// The in-use question: the first alert, and the confirmation after "Open for
// Writing Anyway…", whose "Cancel" gives cancel.
QCoro::Task<TVCBusyDecision> confirmMarkedStorageAccess(AlertPresenter& alerts, std::string name, std::string holder);
void showAlreadyOpenReadOnlyAlert(AlertPresenter& alerts);

// Why a file-manager sidebar action was refused.
class VolumeSidebarError final : public ErrorOf<VolumeSidebarError, LocalizedError> {
public:
    enum class Kind { staleAction, sourceUnavailable };
    explicit VolumeSidebarError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string errorDomain() const override { return "TessarineMount.VolumeSidebarError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

private:
    Kind kind_;
};

}  // namespace tessarine
