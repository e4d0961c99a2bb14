/*
 * Reports that a password opened the wrong one of the two volumes, main or hidden. The kind names
 * the password that is still needed; the text, the error code and equality all derive from it
 * alone.
 */
#pragma once

#include <string>

#include "base/errors/error.h"

namespace tessarine {

// A password that opened the other part of a storage with a hidden part than
// the one the operation needed.
class TVCHiddenCreationError final : public ErrorOf<TVCHiddenCreationError> {
public:
    // The order fixes the error codes: 0 for the main password, 1 for the hidden one.
    enum class Kind { mainVolumePasswordRequired, hiddenVolumePasswordRequired };

    explicit TVCHiddenCreationError(Kind kind) : kind_(kind) {}
    static TVCHiddenCreationError mainVolumePasswordRequired() {
        return TVCHiddenCreationError(Kind::mainVolumePasswordRequired);
    }
    static TVCHiddenCreationError hiddenVolumePasswordRequired() {
        return TVCHiddenCreationError(Kind::hiddenVolumePasswordRequired);
    }

    Kind kind() const noexcept { return kind_; }
    std::string errorDomain() const override { return "TessarineEngine.TVCHiddenCreationError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    // The text first names the volume that the given password opened, which is the opposite of the
    // one in the kind.
    std::string description() const override {
        return kind_ == Kind::mainVolumePasswordRequired
                   ? "The password belongs to a hidden volume. Enter the main volume password."
                   : "The password belongs to the main volume. Enter an existing hidden volume password.";
    }

    friend bool operator==(const TVCHiddenCreationError& a, const TVCHiddenCreationError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

}  // namespace tessarine
