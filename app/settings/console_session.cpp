/*
 * Follows logind's objects over the system bus in three steps, each fed by the one before: the
 * object path of seat0, that seat's active session, and that session's user, whose uid is compared
 * with this process's real uid. A step that fails ends the walk with false, so true needs every
 * answer. The coroutine only moves this blocking walk to the worker pool.
 */
#include "app/settings/console_session.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/runtime/blocking_work.h"

namespace tessarine {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr uint64_t kLoginReplyMicroseconds = 5'000'000;

struct CloseBus {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct UnrefMessage {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using BusMessage = std::unique_ptr<sd_bus_message, UnrefMessage>;

// A property of a struct type; none on any error.
BusMessage loginProperty(sd_bus* bus, const char* path, const char* interface, const char* member, const char* type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int read = sd_bus_get_property(bus, kLogin, path, interface, member, &error, &reply, type);
    // Freed before the result is looked at, so both paths release it; callers learn only that the
    // read failed, not why.
    sd_bus_error_free(&error);
    if (read < 0) return nullptr;
    return BusMessage(reply);
}

}  // namespace

bool consoleSessionIsActiveBlocking() {
    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0) return false;
    // Declared before the replies, so it is destroyed after them.
    const std::unique_ptr<sd_bus, CloseBus> bus(opened);
    sd_bus_set_method_call_timeout(bus.get(), kLoginReplyMicroseconds);

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* seatReply = nullptr;
    const int called =
        sd_bus_call_method(bus.get(), kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSeat",
                           &error, &seatReply, "s", "seat0");
    sd_bus_error_free(&error);
    if (called < 0) return false;
    const BusMessage seat(seatReply);
    const char* seatPath = nullptr;
    if (sd_bus_message_read(seat.get(), "o", &seatPath) < 0 || !seatPath) return false;
    // The string that was read points into the reply's own memory; the copy does not depend on how
    // long that reply lives.
    const std::string seatObject = seatPath;

    const BusMessage active =
        loginProperty(bus.get(), seatObject.c_str(), "org.freedesktop.login1.Seat", "ActiveSession", "(so)");
    const char* sessionID = nullptr;
    const char* sessionPath = nullptr;
    // logind gives "/" as the session path when the seat has no active session, so that path
    // counts as no answer.
    if (!active || sd_bus_message_read(active.get(), "(so)", &sessionID, &sessionPath) < 0 || !sessionPath ||
        std::string(sessionPath) == "/")
        return false;
    const std::string sessionObject = sessionPath;

    const BusMessage user =
        loginProperty(bus.get(), sessionObject.c_str(), "org.freedesktop.login1.Session", "User", "(uo)");
    uint32_t uid = 0;
    const char* userPath = nullptr;
    if (!user || sd_bus_message_read(user.get(), "(uo)", &uid, &userPath) < 0) return false;
    return uid == static_cast<uint32_t>(::getuid());
}

QCoro::Task<bool> isConsoleSessionActive() {
    co_return co_await runBlockingWork(WorkPriority::userInitiated, consoleSessionIsActiveBlocking);
}

}  // namespace tessarine
