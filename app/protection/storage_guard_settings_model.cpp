/*
 * Backs the storage protection settings with a status, a toggle and the delivery of denial
 * warnings. setEnabledOf runs one change at a time under isWorking_, and noticeCycle, started by a
 * timer, runs one cycle at a time under polling_: it refreshes the status, fetches a batch, waits
 * for a quiet moment, shows a warning and acknowledges what is retired. Because every co_await
 * lets other work in, conditions checked before one, such as the session, the service instance and
 * open modal windows, are checked again after it.
 */
#include "app/protection/storage_guard_settings_model.h"

#include <QCoreApplication>

#include <string>
#include <utility>

#include "platform/log/unified_log.h"
#include "platform/text/localized_texts.h"

namespace tessarine {
namespace {

using Observation = StorageGuardNoticeUIEnvironment::Observation;
using Reason = StorageGuardDenialNotice::Reason;
using Presenter = StorageGuardNoticePresenter;

void noticeLog(LogLevel level, const std::string& message) {
    unifiedLog(kNoticeDeliverySubsystem, kNoticeDeliveryCategory, level, message);
}

// The text as this system shows it (the one texts table), translated.
QString localizedSettingsText(const char* key) {
    // There are two lookups: the system's table picks the wording for the key, then Qt translates
    // that wording. The translation source is therefore the text shown, which may differ from the
    // key.
    const std::string shown(localizedVolumeText(key));
    return QCoreApplication::translate("StorageGuardSettingsModel", shown.c_str());
}

// Unsigned, to compare with differences of uptime; a negative duration would wrap to a huge value.
uint64_t nanoseconds(std::chrono::nanoseconds duration) { return uint64_t(duration.count()); }

}  // namespace

// Holds `polling` set for one cycle; every way out clears it.
class StorageGuardSettingsModel::PollingHold {
public:
    explicit PollingHold(TaskOwner<StorageGuardSettingsModel> self) : self_(self) { self_->polling_ = true; }
    ~PollingHold() {
        // The hold lives in a coroutine frame, which may be destroyed after the model.
        if (self_.alive()) self_->polling_ = false;
    }
    PollingHold(const PollingHold&) = delete;
    PollingHold& operator=(const PollingHold&) = delete;

private:
    TaskOwner<StorageGuardSettingsModel> self_;
};

StorageGuardSettingsModel::StorageGuardSettingsModel(std::unique_ptr<Services> services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {}

StorageGuardSettingsModel::~StorageGuardSettingsModel() = default;

void StorageGuardSettingsModel::setStatus(std::optional<StorageGuardStatus> status) {
    // A poll that reads the same status again emits nothing, so bound views are not redrawn at
    // each interval.
    if (status_ == status) return;
    status_ = std::move(status);
    Q_EMIT statusChanged();
}

void StorageGuardSettingsModel::setWorking(bool working) {
    if (isWorking_ == working) return;
    isWorking_ = working;
    Q_EMIT isWorkingChanged();
}

void StorageGuardSettingsModel::setErrorMessage(std::optional<QString> message) {
    if (errorMessage_ == message) return;
    errorMessage_ = std::move(message);
    Q_EMIT errorMessageChanged();
}

void StorageGuardSettingsModel::startPolling() {
    if (timer_) return;
    // The lambda captures nothing and takes the owner as a parameter, because parameters are
    // copied into the coroutine frame while captures stay in the lambda object, which may go
    // before the coroutine resumes.
    auto cycle = [](TaskOwner<StorageGuardSettingsModel> self) -> QCoro::Task<> { co_await noticeCycle(self); };
    // The timer dies with the model, so its tick never sees the model gone.
    timer_ = services_->clock->repeating(kPollInterval, [this, cycle] { startOwnedTask(this, cycle); });
    // The first cycle starts now instead of one interval later. A repeated startPolling stops at
    // the timer check and adds no extra cycle.
    startOwnedTask(this, cycle);
}

QCoro::Task<> StorageGuardSettingsModel::refreshStatus() { return refreshStatusOf(TaskOwner(this)); }

QCoro::Task<> StorageGuardSettingsModel::refreshStatusOf(TaskOwner<StorageGuardSettingsModel> self) {
    // A change under way publishes its own status, so no read is started beside it.
    if (self->isWorking_) co_return;
    std::optional<StorageGuardStatus> status;
    try {
        status = co_await self->services_->status();
    } catch (...) {
    }
    // A failed read clears the status rather than keeping the old one: the text becomes
    // unavailable and the toggle is refused until a read succeeds.
    self->setStatus(std::move(status));
}

bool StorageGuardSettingsModel::canToggle() const noexcept {
    // desiredEnabled is tested for presence, not value: a setting known to be off can be toggled,
    // an unknown one cannot.
    return !isWorking_ && status_ && status_->desiredEnabled && status_->openStorageProtectionAlwaysOn;
}

bool StorageGuardSettingsModel::protectionEnabled() const noexcept {
    return status_ && status_->desiredEnabled.value_or(false);
}

QString StorageGuardSettingsModel::statusText() const {
    using Readiness = StorageGuardReadiness;
    // Checked before readiness, so a service without always-on protection for open storages shows
    // as unavailable whatever readiness it reports.
    if (!status_ || !status_->openStorageProtectionAlwaysOn)
        return localizedSettingsText("Storage protection is unavailable.");
    switch (status_->readiness) {
        case Readiness::disabled:
            return localizedSettingsText(
                "Closed-storage protection is off. Open storages and their parent folders remain protected.");
        case Readiness::working:
            return localizedSettingsText("Storage protection is working.");
        case Readiness::needsPrivileges:
            return localizedSettingsText("Allow Full Disk Access for guard in System Settings.");
        case Readiness::limitedPrototype:
            return localizedSettingsText(
                "Only the test-folder protection is available. Install the updated application.");
        case Readiness::preparingIndex:
            return localizedSettingsText(
                "Open-storage protection is being prepared. Some existing mounts may need to be ejected and "
                "reopened.");
        // Listed rather than left to a default, so that a compiler can point out a readiness added
        // later.
        case Readiness::preferencesUnavailable:
        case Readiness::policyNotApplied:
        case Readiness::backendUnavailable:
            break;
    }
    return localizedSettingsText("Storage protection is unavailable.");
}

QCoro::Task<> StorageGuardSettingsModel::setEnabled(bool enabled) { return setEnabledOf(TaskOwner(this), enabled); }

QCoro::Task<> StorageGuardSettingsModel::setEnabledOf(TaskOwner<StorageGuardSettingsModel> self, bool enabled) {
    if (!self->canToggle()) co_return;
    self->setWorking(true);
    // The failure is kept outside the handlers because C++ does not allow co_await inside a catch
    // block, and the status has to be read again after a failure.
    std::optional<StorageGuardClientFailure> failure;
    try {
        StorageGuardStatus status = co_await self->services_->change(enabled);
        self->setStatus(std::move(status));
        self->setErrorMessage(std::nullopt);
        // Cleared last, here and on the failure path, so the toggle is not offered before the new
        // status and message are in place.
        self->setWorking(false);
        co_return;
    } catch (StorageGuardClientFailure thrown) {
        failure = thrown;
    } catch (...) {
        failure = StorageGuardClientFailure::unavailable;
    }
    // Show what the service holds now, not what was asked for.
    std::optional<StorageGuardStatus> status;
    try {
        status = co_await self->services_->status();
    } catch (...) {
    }
    // If this read failed too, the status becomes none, and the error message is set all the same.
    self->setStatus(std::move(status));
    self->setErrorMessage(
        *failure == StorageGuardClientFailure::authorizationDenied
            ? localizedSettingsText("Administrator authorization was not granted.")
            : localizedSettingsText("Storage protection could not apply the change. Check its status and try again."));
    self->setWorking(false);
}

bool StorageGuardSettingsModel::busy() const {
    // Covers a change of the setting, a file operation and any modal window, each of which a
    // warning would interrupt.
    return isWorking_ || services_->presenter->fileOperationsWorking() || services_->presenter->hasModalWindow();
}

QCoro::Task<> StorageGuardSettingsModel::deliverNotices() { return noticeCycle(TaskOwner(this)); }

QCoro::Task<> StorageGuardSettingsModel::noticeCycle(TaskOwner<StorageGuardSettingsModel> self) {
    // A cycle can outlast many ticks while it waits for a quiet moment or an answer; ticks that
    // come meanwhile end here.
    if (self->polling_ || self->busy()) co_return;
    const PollingHold hold(self);
    QCoro::Task<bool> asking = self->services_->isConsoleSessionActive();
    if (const bool active = co_await std::move(asking); !active) co_return;
    co_await refreshStatusOf(self);
    if (!self->status_) co_return;
    // A copy, since later awaits may let a refresh or a change replace status_ while select still
    // needs the one read for this batch.
    const StorageGuardStatus status = *self->status_;

    std::optional<StorageGuardNoticeBatch> batch = co_await fetchOrNone(self);
    if (!batch) {
        noticeLog(LogLevel::error, "Warning delivery failed; phase=read");
        co_return;
    }
    // Asked again because the user may have switched sessions, or a modal window may have opened,
    // during the fetch.
    QCoro::Task<bool> askingAgain = self->services_->isConsoleSessionActive();
    if (const bool active = co_await std::move(askingAgain); !active || self->services_->presenter->hasModalWindow())
        co_return;
    auto selection = self->noticePresentation_.select(*batch, status, self->services_->uptimeNanoseconds());
    if (!selection) {
        noticeLog(LogLevel::error, "Warning delivery deferred; invalid batch or changed service instance");
        co_return;
    }
    if (selection->notice && !self->services_->presenter->hasModalWindow()) {
        // Given a copy of the batch, since present needs it afterwards. If the wait gives up,
        // nothing is acknowledged in this cycle, not even the retired ids.
        QCoro::Task<bool> waiting = awaitPresentable(self, *batch);
        if (const bool presentable = co_await std::move(waiting); !presentable) co_return;
        co_await present(self, std::move(*batch), std::move(*selection));
        co_return;
    }
    // Nothing to show now (a notice left unshown stays pending).
    co_await acknowledge(self, std::move(*batch), std::move(selection->retiredIDs));
}

QCoro::Task<std::optional<StorageGuardNoticeBatch>> StorageGuardSettingsModel::fetchOrNone(
    TaskOwner<StorageGuardSettingsModel> self) {
    // Turns any failure into none. noticeCycle logs that and stops, while followUp hands the none
    // on to confirmedDeniedSource.
    try {
        QCoro::Task<StorageGuardNoticeBatch> fetching = self->services_->fetchNotices();
        co_return co_await std::move(fetching);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> StorageGuardSettingsModel::awaitPresentableEnvironment(StorageGuardNoticeBatch batch) {
    return awaitPresentable(TaskOwner(this), std::move(batch));
}

QCoro::Task<bool> StorageGuardSettingsModel::awaitPresentable(TaskOwner<StorageGuardSettingsModel> self,
                                                              StorageGuardNoticeBatch batch) {
    // The environment has to stay clear for the whole of kClearFor. If it is clear at second 100,
    // not clear at 101 and clear at 102, the count restarts at 102. unstable starts as true, so
    // the first clear observation sets clearSince before it is ever compared.
    uint64_t clearSince = 0;
    bool unstable = true;
    std::optional<Observation> previous;
    for (;;) {
        if (self->busy()) co_return false;
        const Observation observation = co_await self->services_->observeEnvironment();
        if (observation == Observation::inactiveSession) co_return false;
        // Logged when the observation changes, not on every round. previous starts empty, so a
        // first deferral is logged too.
        if ((observation == Observation::authorization || observation == Observation::unavailable) &&
            observation != previous)
            noticeLog(LogLevel::notice,
                      std::string("Warning presentation deferred; environment=") + rawName(observation));
        uint64_t now = self->services_->uptimeNanoseconds();
        if (observation != Observation::clear) {
            unstable = true;
        } else if (unstable || now < clearSince) {
            clearSince = now;
            unstable = false;
        } else if (now - clearSince >= nanoseconds(kClearFor)) {
            std::optional<StorageGuardStatus> status;
            try {
                status = co_await self->services_->status();
            } catch (...) {
            }
            // A batch belongs to the service instance that issued it. If the service has restarted
            // or cannot be read, the wait ends and a later cycle fetches anew.
            if (!status || status->instance != batch.instance) co_return false;
            // The status read took time, so the environment is observed once more, and anything
            // but clear starts the count over.
            const Observation again = co_await self->services_->observeEnvironment();
            if (again == Observation::inactiveSession) co_return false;
            if (again != Observation::clear) {
                unstable = true;
            } else {
                now = self->services_->uptimeNanoseconds();
                if (now < clearSince) {
                    clearSince = now;
                } else if (now - clearSince >= nanoseconds(kClearFor)) {
                    // The last check before the warning, as a change or a modal window may have
                    // begun during the awaits above. The fresh status is published only when the
                    // wait succeeds.
                    if (self->busy()) co_return false;
                    self->setStatus(std::move(status));
                    co_return true;
                }
            }
        }
        auto clock = self->services_->clock;
        co_await clock->sleep(kObservationInterval);
        previous = observation;
    }
}

QCoro::Task<> StorageGuardSettingsModel::present(TaskOwner<StorageGuardSettingsModel> self,
                                                 StorageGuardNoticeBatch batch,
                                                 StorageGuardNoticePresentationState::Selection selection) {
    const StorageGuardDenialNotice notice = *selection.notice;
    const int response = self->services_->presenter->presentWarning(notice);
    std::optional<Choice> choice;
    if (response == Presenter::kFirstButton) {
        choice = Choice::dismiss;
    } else if (response == Presenter::kSecondButton) {
        choice = Choice::openSettings;
    } else if (response == Presenter::kThirdButton) {
        // The third button's meaning follows the reason: delete or replace for a deletion, move to
        // trash or rename for a change. For any other reason the choice stays empty.
        if (notice.reason == Reason::deletion) choice = Choice::deleteOrReplace;
        if (notice.reason == Reason::change) choice = notice.trashMove ? Choice::moveToTrash : Choice::rename;
    }
    // With no choice, the notice is neither marked as shown nor retired and so stays pending; ids
    // that select had already retired are still acknowledged below.
    if (choice) {
        // Stamped after the warning has closed, so time spent reading it does not count towards
        // the time since it was shown.
        self->noticePresentation_.lastShown[notice.presentationKey()] = self->services_->uptimeNanoseconds();
        selection.retiredIDs.push_back(notice.id);
        noticeLog(LogLevel::notice, std::string("Warning presented and dismissed; reason=") + rawValue(notice.reason) +
                                        " trashMove=" + (notice.trashMove ? "true" : "false"));
        if (*choice == Choice::openSettings) self->services_->presenter->showSettingsWindow();
        if (*choice != Choice::dismiss && *choice != Choice::openSettings)
            co_await followUp(self, batch.instance, notice, *choice);
    }
    // Comes after the follow-up, which fetches the batch again to confirm this notice, and so must
    // run before the notice is acknowledged. Declining the follow-up does not stop the
    // acknowledgement.
    co_await acknowledge(self, std::move(batch), std::move(selection.retiredIDs));
}

QCoro::Task<> StorageGuardSettingsModel::followUp(TaskOwner<StorageGuardSettingsModel> self, Uuid shownInstance,
                                                  StorageGuardDenialNotice notice, Choice choice) {
    std::optional<StorageGuardNoticeBatch> fresh = co_await fetchOrNone(self);
    // Holds for rename and move to trash; deleteOrReplace either overwrites it below or returns.
    StorageFileOperationAction action =
        choice == Choice::moveToTrash ? StorageFileOperationAction::trash : StorageFileOperationAction::rename;
    if (choice == Choice::deleteOrReplace) {
        // This source serves the dialog. The user may take any time to answer, so it is not reused
        // for the operation.
        const auto source = confirmedDeniedSource(notice, fresh, shownInstance, self->services_->uptimeNanoseconds());
        const int answer = self->services_->presenter->presentProtectedStorageChoice(source);
        if (answer == Presenter::kFirstButton)
            action = StorageFileOperationAction::replace;
        else if (answer == Presenter::kSecondButton)
            action = StorageFileOperationAction::deletion;
        else
            co_return;
    }
    // Confirmed again right before the operation starts.
    fresh = co_await fetchOrNone(self);
    const auto source = confirmedDeniedSource(notice, fresh, shownInstance, self->services_->uptimeNanoseconds());
    // A replacement passes the confirmed source as the third argument and leaves the second empty;
    // trash, rename and deletion do the reverse.
    if (action == StorageFileOperationAction::replace)
        self->services_->presenter->beginFileOperation(action, std::nullopt, source);
    else
        self->services_->presenter->beginFileOperation(action, source, std::nullopt);
}

QCoro::Task<> StorageGuardSettingsModel::acknowledge(TaskOwner<StorageGuardSettingsModel> self,
                                                     StorageGuardNoticeBatch batch, std::vector<Uuid> ids) {
    // Such a batch cannot be acknowledged, so its ids are dropped here, with a log line if it held
    // any notices.
    if (!batch.requiresAcknowledgement) {
        if (!batch.notices.empty())
            noticeLog(LogLevel::notice, "Legacy warning batch received; acknowledged delivery unavailable");
        co_return;
    }
    // With nothing retired, no request is sent.
    if (ids.empty()) co_return;
    try {
        QCoro::Task<void> acknowledging = self->services_->acknowledgeNotices(batch.instance, std::move(ids));
        co_await std::move(acknowledging);
    } catch (...) {
        // The failure goes no further than the log, so the cycle ends normally and the next one
        // fetches again.
        noticeLog(LogLevel::error, "Warning delivery failed; phase=acknowledgement; queue retained");
    }
}

}  // namespace tessarine
