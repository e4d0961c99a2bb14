#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace tessarine {

// SIGINT and SIGTERM as signals of the main thread: the handlers only write
// the signal's number into a pipe that the event loop reads. One per process.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False when the pipe or the handlers could not be set up.
    bool isInstalled() const noexcept { return notifier_ != nullptr; }

Q_SIGNALS:
    // SIGINT: a quit as the user asks for it.
    void interruptRequested();
    // SIGTERM: the system ends the session.
    void terminateRequested();

private:
    void drain();

    int readEnd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tessarine
