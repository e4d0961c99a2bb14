/*
 * Holds a storage failure as one value: a kind, plus an operation, a text and an engine code that
 * stay empty or zero where the kind has no use for them. Callers build it through the named
 * factories, since the constructor is private, and so each kind gets the fields its description
 * prints. The value then answers as a general error through domain, code and description, or as a
 * POSIX error through its number.
 */
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/error.h"
#include "base/errors/platform_error.h"

namespace tessarine {

// The error of storage sessions, with its POSIX code and its text.
class StorageError final : public ErrorOf<StorageError> {
public:
    // The position of an enumerator is also its public error code, from 0 for fileSystemOpenFailed
    // to 15 for readOnly. Inserting or reordering entries changes the codes that callers see, so
    // new kinds belong at the end.
    enum class Kind {
        fileSystemOpenFailed,
        openFailed,
        createFailed,
        closeFailed,
        notFound,
        alreadyExists,
        notEmpty,
        operationFailed,
        notSupported,
        invalidArgument,
        invalidPassword,
        notAStorage,
        queryInterfaceFailed,
        notOpen,
        hasOpenFiles,
        readOnly,
    };

    static StorageError fileSystemOpenFailed(int32_t code) { return {Kind::fileSystemOpenFailed, {}, {}, code}; }
    static StorageError openFailed(int32_t code) { return {Kind::openFailed, {}, {}, code}; }
    static StorageError createFailed(int32_t code) { return {Kind::createFailed, {}, {}, code}; }
    static StorageError closeFailed(int32_t code) { return {Kind::closeFailed, {}, {}, code}; }
    static StorageError notFound(std::string path) { return {Kind::notFound, {}, std::move(path), 0}; }
    static StorageError alreadyExists(std::string path) { return {Kind::alreadyExists, {}, std::move(path), 0}; }
    static StorageError notEmpty(std::string path) { return {Kind::notEmpty, {}, std::move(path), 0}; }
    // The one factory that fills all four fields: its description needs the operation, the path
    // and the engine code together.
    static StorageError operationFailed(std::string operation, std::string path, int32_t code) {
        return {Kind::operationFailed, std::move(operation), std::move(path), code};
    }
    static StorageError notSupported(std::string text) { return {Kind::notSupported, {}, std::move(text), 0}; }
    static StorageError invalidArgument(std::string text) { return {Kind::invalidArgument, {}, std::move(text), 0}; }
    static StorageError invalidPassword() { return {Kind::invalidPassword, {}, {}, 0}; }
    static StorageError notAStorage() { return {Kind::notAStorage, {}, {}, 0}; }
    static StorageError queryInterfaceFailed() { return {Kind::queryInterfaceFailed, {}, {}, 0}; }
    static StorageError notOpen() { return {Kind::notOpen, {}, {}, 0}; }
    static StorageError hasOpenFiles() { return {Kind::hasOpenFiles, {}, {}, 0}; }
    static StorageError readOnly() { return {Kind::readOnly, {}, {}, 0}; }

    Kind kind() const noexcept { return kind_; }
    // The engine code of the code-carrying cases (0 for the others).
    int32_t code() const noexcept { return code_; }
    // The path of the path cases, the text of notSupported and invalidArgument.
    const std::string& path() const noexcept { return text_; }
    // Returns the same field as path(); which name fits depends on the kind.
    const std::string& text() const noexcept { return text_; }
    const std::string& operation() const noexcept { return operation_; }

    int posixCode() const noexcept;
    // Only the number is handed over, so the path, operation and engine code have to be taken from
    // this object before converting.
    PlatformError posixError() const { return PlatformError::posix(posixCode()); }

    std::string errorDomain() const override { return "TessarineEngine.StorageError"; }
    // This is the kind's position, not the engine code: openFailed(-1) gives 1 here and -1 from
    // code().
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;

    // Compares the details as well as the kind, so notFound errors for two different paths are
    // unequal.
    friend bool operator==(const StorageError& a, const StorageError& b) {
        return a.kind_ == b.kind_ && a.operation_ == b.operation_ && a.text_ == b.text_ && a.code_ == b.code_;
    }

private:
    // Takes the strings by value and moves them in, which lets the factories pass on their
    // arguments without a second copy.
    StorageError(Kind kind, std::string operation, std::string text, int32_t code)
        : kind_(kind), operation_(std::move(operation)), text_(std::move(text)), code_(code) {}

    Kind kind_;
    std::string operation_;
    std::string text_;
    int32_t code_;
};

// The error for a failed engine open or create. A negative code is also
// written to the engine's open diagnostics.
StorageError fileSDKOpenFailure(int32_t code);

}  // namespace tessarine
