#pragma once

// A desktop of the test's own: two private D-Bus daemons, one standing for
// the system bus and one for the session bus, each started with this
// fixture's configuration, and python3-dbusmock services on them. Every
// process is stopped by its id when the object goes (and by the kernel
// should the test process die first); the folder is removed.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantList>

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

class MockDesktopBuses {
public:
    enum class Bus { system, session };

    MockDesktopBuses();
    ~MockDesktopBuses();
    MockDesktopBuses(const MockDesktopBuses&) = delete;
    MockDesktopBuses& operator=(const MockDesktopBuses&) = delete;

    // Not empty when a program is missing: the test skips with it.
    const std::string& skipReason() const { return skipReason_; }
    // Not empty when the programs exist but something did not come up.
    const std::string& failure() const { return failure_; }

    QDBusConnection connection(Bus bus) const;
    const std::string& address(Bus bus) const { return bus == Bus::system ? systemAddress_ : sessionAddress_; }

    // Starts a dbusmock template ("logind", "notification_daemon") and waits
    // until it owns `service`; false (with failure()) when it does not.
    bool startTemplate(Bus bus, const std::string& name, const std::string& service,
                       const std::string& parameters = "{}");
    // Starts an empty mock object that owns `service` at `path`.
    bool startObject(Bus bus, const std::string& service, const std::string& path, const std::string& interface);
    // Stops every mock (the buses stay).
    void stopMocks();

    // A method of dbusmock's control interface on a mock object; the reply.
    QDBusMessage mockCall(Bus bus, const QString& service, const QString& path, const QString& method,
                          const QVariantList& arguments) const;
    // An ordinary method call on a mock object; the reply.
    QDBusMessage call(Bus bus, const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& arguments) const;

private:
    bool startBus(const std::string& name, std::string& address, pid_t& pid);
    bool startMock(Bus bus, std::vector<std::string> arguments, const std::string& service);

    TemporaryFolder folder_{"/tmp/tessarine-desktop-XXXXXX"};
    std::string python_;
    std::string busDaemon_;
    std::string skipReason_;
    std::string failure_;
    std::string systemAddress_;
    std::string sessionAddress_;
    pid_t systemPid_ = -1;
    pid_t sessionPid_ = -1;
    std::vector<pid_t> mocks_;
    QString systemName_;
    QString sessionName_;
};

}  // namespace tessarine::testing
