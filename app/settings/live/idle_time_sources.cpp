/*
 * Finds how long the user has been idle by asking up to three sources in turn and taking the first
 * that answers. idleSeconds() copies the object into a worker, where idleSecondsNow() makes the
 * blocking calls, and turns "no answer" into 0. The sources return none for a missing or malformed
 * reply, which sends the search on to the next one. All copies share one flag, so the missing
 * source is logged once.
 */
#include "app/settings/live/idle_time_sources.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QGuiApplication>

#include <chrono>
#include <cstdlib>

#include "app/runtime/blocking_work.h"
#include "app/settings/live/logind_session.h"
#include "app/settings/live/x_screen_saver_idle.h"

namespace tessarine {

namespace {

constexpr int kIdleCallTimeoutMs = 2000;

std::optional<QDBusMessage> answer(const QDBusConnection& bus, const QDBusMessage& call) {
    // A reply that gets past these checks has at least one argument, which lets the callers use
    // at(0).
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage reply = bus.call(call, QDBus::Block, kIdleCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply;
}

}  // namespace

IdleTimeSources::IdleTimeSources(QDBusConnection session, QDBusConnection system, std::string x11Display, Log log)
    : session_(std::move(session)),
      system_(std::move(system)),
      x11Display_(std::move(x11Display)),
      log_(std::move(log)),
      reportedNoSource_(std::make_shared<bool>(false)) {}

std::string IdleTimeSources::applicationX11Display() {
    // DISPLAY can also be set in a Wayland session, for Xwayland, so the platform in use is
    // checked first.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

QCoro::Task<double> IdleTimeSources::idleSeconds() {
    // Copies: nothing of the object is touched once the work is handed over.
    const Log log = log_;
    const std::shared_ptr<bool> reported = reportedNoSource_;
    // The worker gets its own copy of the sources and does not reach back to this object.
    auto reading = [sources = *this] { return sources.idleSecondsNow(); };
    const std::optional<double> seconds = co_await runBlockingWork(WorkPriority::utility, std::move(reading));
    if (seconds) co_return *seconds;
    if (!*reported) {
        *reported = true;
        log("automatic ejection: no source of the idle time answered (Mutter, XScreenSaver, logind); the "
            "inactivity limit is not followed");
    }
    // Zero reads as "the user was just active", so a missing source cannot look like a long
    // absence.
    co_return 0.0;
}

std::optional<double> IdleTimeSources::idleSecondsNow() const {
    // Tests whether there is an answer, not its value: 0.0 seconds is an answer and ends the
    // search.
    if (std::optional<double> seconds = mutterIdleSeconds()) return seconds;
    if (!x11Display_.empty()) {
        if (std::optional<double> seconds = xScreenSaverIdleSeconds(x11Display_)) return seconds;
    }
    return logindIdleSeconds();
}

std::optional<double> IdleTimeSources::mutterIdleSeconds() const {
    const QDBusMessage call =
        QDBusMessage::createMethodCall("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                       "org.gnome.Mutter.IdleMonitor", "GetIdletime");
    const std::optional<QDBusMessage> reply = answer(session_, call);
    if (!reply) return std::nullopt;
    bool number = false;
    const qulonglong milliseconds = reply->arguments().at(0).toULongLong(&number);
    if (!number) return std::nullopt;
    // Mutter counts in milliseconds: 90500 becomes 90.5 seconds.
    return static_cast<double>(milliseconds) / 1000.0;
}

std::optional<double> IdleTimeSources::logindIdleSeconds() const {
    const std::optional<QDBusMessage> session = answer(system_, logind::sessionLookup());
    if (!session) return std::nullopt;
    const QString path = session->arguments().at(0).value<QDBusObjectPath>().path();
    // A reply of another type converts to an empty path, so it ends here as no answer.
    if (path.isEmpty()) return std::nullopt;
    const std::optional<QDBusMessage> reply = answer(system_, logind::sessionProperties(path));
    if (!reply) return std::nullopt;
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply->arguments().at(0));
    // A missing hint means logind cannot tell, while a hint of false is a real answer: the session
    // is in use, 0 seconds.
    if (!properties.contains("IdleHint")) return std::nullopt;
    if (!logind::unwrapped(properties.value("IdleHint")).toBool()) return 0.0;
    // Microseconds of the realtime clock.
    const qulonglong since = logind::unwrapped(properties.value("IdleSinceHint")).toULongLong();
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Covers a missing start time and a realtime clock that was set back, which would otherwise
    // give a huge or negative idle time. With since at 1,000,000,000 and now at 1,090,500,000 the
    // result is 90.5 seconds.
    if (since == 0 || static_cast<long long>(since) >= now) return 0.0;
    return static_cast<double>(now - static_cast<long long>(since)) / 1e6;
}

}  // namespace tessarine
