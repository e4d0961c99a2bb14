/*
 * Carries SIGINT and SIGTERM from a signal handler, where hardly any call is allowed, to Qt
 * signals emitted from the event loop. The handler writes one byte to a non-blocking socket pair;
 * a notifier on the other end wakes drain(), which reads the bytes and emits.
 */
#include "app/application/termination_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace tessarine {
namespace {

// The handler has no object to reach, so the write end is global; -1 means that no instance is
// installed.
std::atomic<int> signalWriteEnd{-1};

void forwardSignal(int number) {
    // write() may change errno, and the interrupted code may be about to read its own value, so it
    // is put back at the end.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    const int end = signalWriteEnd.load();
    if (end >= 0) {
        const ssize_t written = ::write(end, &byte, 1);
        (void)written;
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    int ends[2];
    // A second instance stops here while the first holds the write end, and stays uninstalled with
    // `readEnd_` at -1, which makes its destructor do nothing.
    if (signalWriteEnd.load() >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return;
    readEnd_ = ends[0];
    // Stored before the handlers are set, so that the first signal already finds an open end.
    signalWriteEnd.store(ends[1]);
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::drain);
}

TerminationSignals::~TerminationSignals() {
    if (readEnd_ < 0) return;
    struct sigaction action {};
    // The default actions come back before the ends are closed, and the notifier goes before the
    // descriptor it watches.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    notifier_.reset();
    ::close(signalWriteEnd.exchange(-1));
    ::close(readEnd_);
}

void TerminationSignals::drain() {
    unsigned char numbers[16];
    ssize_t got = 0;
    // Reads until the socket is empty. An interrupted read gives -1, skips the inner loop and is
    // tried again. A SIGINT and then a SIGTERM waiting together arrive in one read as two bytes,
    // and are emitted in that order.
    while ((got = ::read(readEnd_, numbers, sizeof numbers)) > 0 || (got < 0 && errno == EINTR)) {
        for (ssize_t index = 0; index < got; ++index) {
            if (numbers[index] == SIGINT) Q_EMIT interruptRequested();
            if (numbers[index] == SIGTERM) Q_EMIT terminateRequested();
        }
    }
}

}  // namespace tessarine
