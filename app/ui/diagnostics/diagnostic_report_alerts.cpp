/*
 * Builds the contents of the alerts that close a diagnostic export, one for success and one for
 * failure, without showing them. The caller presents them and reads the answer by button position,
 * so the order of the buttons is part of the contract.
 */
#include "app/ui/diagnostics/diagnostic_report_alerts.h"

#include <QCoreApplication>

#include "app/runtime/localized_error.h"
#include "platform/text/localized_texts.h"

namespace tessarine {
namespace {

// Literals pick this overload and are translated here. Text from localizedVolumeText picks the
// string_view one, which merely converts it.
QString reportText(const char* text) { return QCoreApplication::translate("DiagnosticReport", text); }
QString reportText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

AlertContent diagnosticExportSuccessAlert(bool withMail) {
    AlertContent alert;
    alert.style = AlertContent::Style::informational;
    alert.message = reportText("Diagnostic report exported");
    alert.informativeText = reportText(localizedVolumeText(
        "A sanitized diagnostic archive was saved. The original logs, settings, Keychain records, and storages were "
        "not changed."));
    // With mail this becomes the first button and moves "Show in Finder" to second place; the
    // export code picks its response constants to match.
    if (withMail) alert.buttons.push_back({reportText("Send to Ombrix Support…"), false, false, false});
    alert.buttons.push_back({reportText(localizedVolumeText("Show in Finder")), false, false, false});
    alert.buttons.push_back({reportText("Done"), false, true, false});
    alert.buttons.front().isDefault = true;
    return alert;
}

AlertContent diagnosticExportFailureAlert(const std::exception& error) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = reportText("The diagnostic report could not be exported");
    // An Error's own description is preferred to what().
    const auto* described = dynamic_cast<const Error*>(&error);
    QString details = described ? QString::fromStdString(described->description()) : QString::fromUtf8(error.what());
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error)) {
        // A missing or empty suggestion adds nothing, so no stray space is left at the end.
        if (std::optional<std::string> suggestion = localized->recoverySuggestion(); suggestion && !suggestion->empty())
            details += QLatin1Char(' ') + QString::fromStdString(*suggestion);
    }
    alert.informativeText = details;
    alert.buttons = {{reportText("OK"), true, true, false}};
    return alert;
}

}  // namespace tessarine
