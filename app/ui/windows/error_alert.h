#pragma once

// The coordinator's error alert, and the error of a cloud copy handed to the
// application as a plain file.

#include <exception>
#include <functional>
#include <string>

#include "app/runtime/alert_content.h"
#include "app/runtime/localized_error.h"

namespace tessarine {

class AlertPresenter;

// A warning whose message is the error's description and whose informative
// text is its recovery suggestion (empty without one). The file-system
// host's refusals add "Open Settings" after "OK".
AlertContent errorAlertContent(const std::exception& error);
// Whether the alert of `error` offers the settings.
bool errorAlertOffersSettings(const std::exception& error);

// Shows the alert and waits for the answer; "Open Settings" runs `openSettings`.
void presentErrorAlert(AlertPresenter& presenter, const std::exception& error,
                       const std::function<void()>& openSettings);

class CloudDocumentOpenRequiresAction final : public ErrorOf<CloudDocumentOpenRequiresAction, LocalizedError> {
public:
    explicit CloudDocumentOpenRequiresAction(std::string name) : name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }
    std::string errorDomain() const override { return "TessarineMount.CloudDocumentOpenRequiresAction"; }
    int errorCode() const override { return 0; }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override;

private:
    std::string name_;
};

}  // namespace tessarine
