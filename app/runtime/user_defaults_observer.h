#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "platform/defaults/user_defaults.h"

namespace tessarine {

// Tells the main actor which settings changed: watches the folder of the
// defaults file (every writer replaces the file by a rename), reads the file
// again on each change and emits changed(key) once for each key whose value
// differs from what it saw last. A write through UserDefaults in this
// process is told at once (on the next turn when written off the
// observer's thread).
class UserDefaultsObserver : public QObject {
    Q_OBJECT

public:
    explicit UserDefaultsObserver(std::filesystem::path file = UserDefaults::standardPath(), QObject* parent = nullptr);
    ~UserDefaultsObserver() override;
    UserDefaultsObserver(const UserDefaultsObserver&) = delete;
    UserDefaultsObserver& operator=(const UserDefaultsObserver&) = delete;

    const std::filesystem::path& path() const noexcept { return file_; }

    // Called by UserDefaults after it replaced `file`; any thread.
    static void noteWrite(const std::filesystem::path& file);

Q_SIGNALS:
    void changed(const QString& key);

private:
    void refresh();

    std::filesystem::path file_;
    QFileSystemWatcher watcher_;
    nlohmann::json seen_;
};

}  // namespace tessarine
