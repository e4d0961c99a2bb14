#include "app/runtime/user_defaults_observer.h"

#include <QPointer>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace tessarine {
namespace {

// The observers alive in this process, for the writes made here.
std::mutex observersLock;
std::vector<UserDefaultsObserver*> observers;

}  // namespace

UserDefaultsObserver::UserDefaultsObserver(std::filesystem::path file, QObject* parent)
    : QObject(parent), file_(std::move(file)), seen_(UserDefaults(file_).values()) {
    // The folder is watched, not the file: a rename puts a new file in place.
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    watcher_.addPath(QString::fromStdString(file_.parent_path().string()));
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { refresh(); });
    UserDefaults::setWriteListener(&UserDefaultsObserver::noteWrite);
    std::lock_guard guard(observersLock);
    observers.push_back(this);
}

UserDefaultsObserver::~UserDefaultsObserver() {
    std::lock_guard guard(observersLock);
    observers.erase(std::remove(observers.begin(), observers.end(), this), observers.end());
}

void UserDefaultsObserver::noteWrite(const std::filesystem::path& file) {
    std::vector<QPointer<UserDefaultsObserver>> here;
    {
        std::lock_guard guard(observersLock);
        for (UserDefaultsObserver* observer : observers) {
            if (observer->file_ != file) continue;
            if (observer->thread() == QThread::currentThread()) {
                here.emplace_back(observer);
            } else {
                // Posted while the observer is known to live; Qt drops it
                // should the observer go first.
                QMetaObject::invokeMethod(
                    observer, [observer] { observer->refresh(); }, Qt::QueuedConnection);
            }
        }
    }
    // Outside the lock: a handler may write settings again.
    for (const QPointer<UserDefaultsObserver>& observer : here)
        if (observer) observer->refresh();
}

void UserDefaultsObserver::refresh() {
    nlohmann::json now = UserDefaults(file_).values();
    std::set<std::string> keys;
    for (const auto& [key, value] : seen_.items()) keys.insert(key);
    for (const auto& [key, value] : now.items()) keys.insert(key);
    std::vector<std::string> differing;
    for (const std::string& key : keys) {
        const auto before = seen_.find(key);
        const auto after = now.find(key);
        const bool had = before != seen_.end(), has = after != now.end();
        if (had != has || (had && *before != *after)) differing.push_back(key);
    }
    seen_ = std::move(now);
    for (const std::string& key : differing) Q_EMIT changed(QString::fromStdString(key));
}

}  // namespace tessarine
