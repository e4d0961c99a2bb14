#pragma once

#include <string>

#include "platform/files/unique_fd.h"

namespace tessarine {

// A mount table (this process's, kProcessMountTable, or a test's) held open
// to be read again and again and to wait for its changes: the kernel marks
// an open table with POLLPRI and POLLERR once it changed after the
// descriptor's last wait.
class MountTableWatch {
public:
    // Opens the table at `path` and, when `stoppable`, a stop for waits from
    // other threads; valid() is false, with errno set, when either fails.
    explicit MountTableWatch(const std::string& path, bool stoppable = false);

    bool valid() const { return table_.valid() && (!stoppable_ || stop_.valid()); }

    // The whole table, read again from its start. False with errno set when
    // it cannot be read.
    bool read(std::string& text);

    enum class Wait { changed, timedOut, stopped, failed };
    // Waits up to `timeoutMilliseconds` (negative: without end) for a change
    // since the last wait; a stop wins over a change reported with it.
    Wait wait(int timeoutMilliseconds);

    // Ends the current wait and every later one (any thread).
    void stop();

private:
    UniqueFd table_;
    UniqueFd stop_;
    bool stoppable_;
};

}  // namespace tessarine
