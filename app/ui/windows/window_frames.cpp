/*
 * Stores each window's geometry as text under the window's name; an empty geometry reads back as
 * none.
 */
#include "app/ui/windows/window_frames.h"

#include <system_error>

namespace tessarine {

WindowFrameStore::WindowFrameStore(const std::filesystem::path& settingsFile)
    : frames_(settingsFile.parent_path() / "window-frames.json") {}

std::optional<QByteArray> WindowFrameStore::frame(const QString& name) const {
    const std::optional<std::string> text = frames_.stringValue(name.toStdString());
    if (!text) return std::nullopt;
    QByteArray geometry = QByteArray::fromBase64(QByteArray::fromStdString(*text));
    if (geometry.isEmpty()) return std::nullopt;
    return geometry;
}

void WindowFrameStore::save(const QString& name, const QByteArray& geometry) {
    // Only std::system_error is swallowed; any other exception reaches the caller.
    try {
        frames_.set(name.toStdString(), geometry.toBase64().toStdString());
    } catch (const std::system_error&) {
    }
}

}  // namespace tessarine
