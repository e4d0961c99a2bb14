#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>

#include <functional>
#include <stop_token>

namespace tessarine {

class Clock;

// Shows `alert` window-modally (QDialog::open) once no other modal window is
// up and answers its result, polling every 20 ms on `clock` so that the main
// actor keeps working meanwhile. Answers -1001 without showing it when
// `stop` is requested or `isResolved` holds before it is due, and closes it
// with -1001 when either happens while it is up.
QCoro::Task<int> runAlertModalSession(QDialog& alert, Clock& clock, std::stop_token stop,
                                      std::function<bool()> isResolved);

}  // namespace tessarine
