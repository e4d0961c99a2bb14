/*
 * Answers from logind whether this process's user, and its own session, are in front on the
 * console seat. current() narrows step by step: logind present, seat readable, same user, then
 * same session, and the first step that fails decides the answer. Nothing is cached, so each call
 * reflects the seat at that moment.
 */
#include "app/protection/storage_guard_notice_environment.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/runtime/main_actor.h"

namespace tessarine {
namespace {

constexpr const char* kConsoleSeat = "seat0";

// sd-login hands out strings from malloc, so they must go back through free, not delete.
struct FreeString {
    void operator()(char* text) const noexcept { std::free(text); }
};
using OwnedString = std::unique_ptr<char, FreeString>;

// The session this process belongs to, else the user's display session.
OwnedString ownSession() {
    char* session = nullptr;
    // Process id 0 means the calling process. A failure here is normal for a process outside any
    // session and leads to the display session.
    if (sd_pid_get_session(0, &session) >= 0 && session) return OwnedString(session);
    session = nullptr;
    if (sd_uid_get_display(::getuid(), &session) >= 0 && session) return OwnedString(session);
    return nullptr;
}

}  // namespace

const char* rawName(StorageGuardNoticeUIEnvironment::Observation observation) noexcept {
    using Observation = StorageGuardNoticeUIEnvironment::Observation;
    switch (observation) {
        case Observation::clear:
            return "clear";
        case Observation::authorization:
            return "authorization";
        case Observation::unavailable:
            return "unavailable";
        case Observation::inactiveSession:
            return "inactiveSession";
    }
    return "unavailable";
}

bool consoleSessionIsOwn() {
    uid_t uid = 0;
    // A failed read gives false, and the short circuit keeps the unset uid from being compared.
    return sd_seat_get_active(kConsoleSeat, nullptr, &uid) >= 0 && uid == ::getuid();
}

StorageGuardNoticeUIEnvironment::Observation StorageGuardNoticeUIEnvironment::current() {
    if (isOnMainActor()) {
        std::fputs("StorageGuardNoticeUIEnvironment::current() called on the main actor\n", stderr);
        std::abort();
    }
    // Without logind (no systemd as the system's manager) nothing can be read.
    if (sd_booted() <= 0) return Observation::unavailable;
    char* activeName = nullptr;
    uid_t uid = 0;
    const int read = sd_seat_get_active(kConsoleSeat, &activeName, &uid);
    // Takes ownership before the first return below, so no path leaks the name; a null name is
    // fine.
    const OwnedString active(activeName);
    // These errors mean there is no active session to be found on the seat, which is an answer;
    // other errors mean the question could not be answered.
    if (read == -ENXIO || read == -ENODATA || read == -ENOENT) return Observation::inactiveSession;
    if (read < 0) return Observation::unavailable;
    if (uid != ::getuid() || !active) return Observation::inactiveSession;
    const OwnedString own = ownSession();
    // One user may have several sessions: with own session "3" and active session "5" the answer
    // is inactiveSession. When no own session is found, the matching user is enough for `clear`.
    if (own && std::strcmp(own.get(), active.get()) != 0) return Observation::inactiveSession;
    return Observation::clear;
}

}  // namespace tessarine
