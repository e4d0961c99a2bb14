#pragma once

// The saved frames of the windows that keep theirs between launches, as
// QWidget::saveGeometry bytes (base64) in window-frames.json beside the
// settings file: moving a window changes no setting, so nothing that
// watches the settings wakes up.

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <optional>

#include "platform/defaults/user_defaults.h"

namespace tessarine {

class WindowFrameStore {
public:
    // The store beside `settingsFile`.
    explicit WindowFrameStore(const std::filesystem::path& settingsFile);

    std::optional<QByteArray> frame(const QString& name) const;
    // A failed write loses the frame, nothing else.
    void save(const QString& name, const QByteArray& geometry);
    const std::filesystem::path& path() const noexcept { return frames_.path(); }

private:
    UserDefaults frames_;
};

}  // namespace tessarine
