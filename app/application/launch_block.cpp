/*
 * Builds the alert for a launch that must not go on, choosing style and text by which alternative
 * the block's reason holds. Both alerts share the single button set up first; the entitlement case
 * returns early and the duplicate-instance case is what remains.
 */
#include "app/application/launch_block.h"

#include <QCoreApplication>

namespace tessarine {
namespace {

QString launchText(const char* text) { return QCoreApplication::translate("LaunchBlock", text); }

}  // namespace

std::vector<std::string> missingLaunchEntitlements() { return {}; }

AlertContent makeLaunchBlockAlert(const LaunchBlock& block) {
    AlertContent alert;
    alert.buttons = {AlertButton{launchText("Quit"), true, false, false}};
    if (const auto* invalid = std::get_if<LaunchBlock::InvalidEntitlements>(&block.reason)) {
        alert.style = AlertContent::Style::critical;
        alert.message = launchText("Tessarine Mount cannot start");
        QString text = launchText(
            "This copy is unsigned or incorrectly signed. The following required entitlements "
            "are missing:");
        text += "\n";
        // Each bullet brings its own leading line feed; with the one added above, a blank line
        // parts the introduction from the first bullet.
        for (const std::string& missing : invalid->missing) text += "\n\u2022 " + QString::fromStdString(missing);
        text += "\n\n" + launchText("Build and run the tessarine-mount target of this source tree.");
        alert.informativeText = text;
        return alert;
    }
    alert.style = AlertContent::Style::warning;
    alert.message = launchText("Tessarine Mount is already running");
    alert.informativeText = launchText("Close the existing copy before starting another one.");
    return alert;
}

}  // namespace tessarine
