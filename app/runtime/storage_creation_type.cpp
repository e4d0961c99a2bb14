/*
 * Maps the storage kinds to raw values, names, type identifiers and dialog filters, and finds the
 * kind again from a raw value or a file's extension. rawValue is the root of the mapping: parsing
 * compares against it, and the filter, path and URL functions build on it, so a changed raw value
 * changes them all. The kind for a new storage comes from the user defaults.
 */
#include "app/runtime/storage_creation_type.h"

#include <QCoreApplication>

#include <algorithm>
#include <cctype>

namespace tessarine {
namespace {

std::string translated(const char* key) {
    return QCoreApplication::translate("StorageCreationType", key).toStdString();
}

std::string lowered(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, and bytes above 127 are negative where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string_view rawValue(StorageCreationType kind) noexcept {
    return kind == StorageCreationType::archive ? "tva" : "tvc";
}

std::optional<StorageCreationType> storageCreationTypeFromRawValue(std::string_view raw) noexcept {
    // The match is exact, so "TVA" is no kind here; text taken from a path is lower-cased before
    // it is passed in.
    for (StorageCreationType kind : kAllStorageCreationTypes)
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

std::string displayName(StorageCreationType kind) {
    return translated(kind == StorageCreationType::archive ? "TVA archive (.tva)" : "TVC container (.tvc)");
}

std::string defaultFileName(StorageCreationType kind) {
    return translated(kind == StorageCreationType::archive ? "New Archive.tva" : "New Storage.tvc");
}

std::string_view uniformTypeIdentifier(StorageCreationType kind) noexcept {
    return kind == StorageCreationType::archive ? "com.ombrix.tva" : "com.ombrix.tvc";
}

QStringList nameFilters(StorageCreationType kind) {
    const QString extension = QString::fromUtf8(rawValue(kind).data(), qsizetype(rawValue(kind).size()));
    const QString name = QString::fromStdString(displayName(kind));
    // The name is cut before its " (", which gives "TVA archive (*.tva *.TVA)". If a translation
    // has no " (", indexOf returns -1 and left(-1) keeps the whole name.
    return {name.left(name.indexOf(QLatin1String(" ("))) +
            QStringLiteral(" (*.%1 *.%2)").arg(extension, extension.toUpper())};
}

std::optional<StorageCreationType> storageCreationTypeOfPath(std::string_view path) {
    return storageCreationTypeFromRawValue(lowered(StorageURL::fileURL(std::string(path)).pathExtension()));
}

// For the container kind "a.TVC" stays as it is, while "a.tva" becomes "a.tva.tvc": an extension
// is added, never replaced. If the lengthened form of a URL that is not a file URL does not parse,
// the URL comes back unchanged.
StorageURL storageURLWithKindExtension(const StorageURL& url, StorageCreationType kind) {
    if (lowered(url.pathExtension()) == rawValue(kind)) return url;
    const std::string suffix = "." + std::string(rawValue(kind));
    if (url.isFileURL()) return StorageURL::fileURL(url.path() + suffix);
    // Another scheme keeps its own form: the suffix needs no escaping.
    return StorageURL::parse(url.absoluteString() + suffix).value_or(url);
}

StorageCreationType defaultStorageCreationType(bool supportsTVA, const UserDefaults& defaults) {
    if (!supportsTVA) return StorageCreationType::container;
    const std::optional<std::string> stored = defaults.stringValue(UserDefaults::kDefaultStorageCreationType);
    // An empty optional never equals "tvc", so an absent setting takes the archive branch without
    // a check of its own. Case counts: a stored "TVC" also gives archive.
    return stored == "tvc" ? StorageCreationType::container : StorageCreationType::archive;
}

StorageCreationType defaultStorageCreationType(bool supportsTVA) {
    return defaultStorageCreationType(supportsTVA, UserDefaults::standard());
}

}  // namespace tessarine
