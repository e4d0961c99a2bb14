#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessarine {

// Seconds since the last user input, from the first source that answers:
// Mutter's idle monitor on the session bus, the X server's screen saver
// extension (when the application runs on X11), then logind's idle hint of
// this process's session.
class IdleTimeSources {
public:
    using Log = std::function<void(const std::string&)>;

    // `x11Display` names the X display to ask; empty: none.
    IdleTimeSources(QDBusConnection session, QDBusConnection system, std::string x11Display, Log log);

    // The display the application's windows use when they use X11, else empty.
    static std::string applicationX11Display();

    // On the utility pool. 0 when no source answers; the first such time
    // logs one line (the inactivity trigger then never fires).
    QCoro::Task<double> idleSeconds();

    // Blocking; none when no source answers.
    std::optional<double> idleSecondsNow() const;

private:
    std::optional<double> mutterIdleSeconds() const;
    std::optional<double> logindIdleSeconds() const;

    QDBusConnection session_;
    QDBusConnection system_;
    std::string x11Display_;
    Log log_;
    // Shared with the coroutines that may outlive a turn of the object.
    std::shared_ptr<bool> reportedNoSource_;
};

}  // namespace tessarine
