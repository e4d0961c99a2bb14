// usage: tray_item_probe
// Starts the tray item over a volume manager of its own, writes "ready", then
// each trace line of the popover as "trace <line>" as it comes; ends when its
// standard input closes.

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <string>

#include "app/runtime/main_actor.h"
#include "app/ui/shell/tray_menu_bar_controller.h"
#include "platform/log/unified_log.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/unified_log_capture.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    tessarine::registerMainActor();
    tessarine::UnifiedLogCapture capture;
    tessarine::testing::FakeManager volumes;
    tessarine::testing::ScriptedAlertPresenter presenter;
    tessarine::TrayMenuBarController controller({*volumes.manager, presenter, tessarine::liveMountedStorageProcesses(),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr});
    controller.start();
    std::fputs("ready\n", stdout);
    std::fflush(stdout);

    std::size_t written = 0;
    QTimer relay;
    QObject::connect(&relay, &QTimer::timeout, [&] {
        const std::vector<tessarine::UnifiedLogLine> lines = capture.lines();
        for (; written < lines.size(); ++written) {
            if (lines[written].category != tessarine::TrayMenuBarController::kLogCategory) continue;
            std::fprintf(stdout, "trace %s\n", lines[written].message.c_str());
        }
        std::fflush(stdout);
    });
    relay.start(20);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) application.quit();
    });
    return application.exec();
}
