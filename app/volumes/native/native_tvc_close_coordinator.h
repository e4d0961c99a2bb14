#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "app/runtime/shared_task.h"
#include "base/values/uuid.h"

namespace tessarine {

// Runs the teardown of one native session once at a time, whoever asks: a
// request that overlaps a running attempt joins it and gets its outcome,
// except that a forced request is not answered by the failure of an attempt
// that was not forced; it then runs a forced attempt of its own. The
// operation runs as a task of its own, so a requester that goes away does not
// stop it. Main actor only.
class NativeTVCCloseCoordinator {
public:
    using Operation = std::function<QCoro::Task<>(bool force)>;

    struct Attempt {
        Uuid id;
        bool force = false;
        SharedTask<void> task;
    };

    // True from the moment an attempt is recorded until it has ended.
    bool isRunning() const noexcept { return active_.has_value(); }

    // Succeeds when the attempt this request ends up waiting for succeeded;
    // otherwise throws that attempt's error.
    QCoro::Task<> run(bool force, Operation operation);

private:
    std::optional<Attempt> active_;
};

}  // namespace tessarine
