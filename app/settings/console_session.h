#pragma once

// Whether this user owns the console: the user of the active session on
// logind's seat "seat0", asked over the system bus.

#include <QCoro/QCoroTask>

namespace tessarine {

// Asked on the user-initiated pool; the caller's stop is not passed on, so
// the answer always arrives. No bus, seat or active session, and every error
// of logind, answers false.
QCoro::Task<bool> isConsoleSessionActive();

// The blocking question itself.
bool consoleSessionIsActiveBlocking();

}  // namespace tessarine
