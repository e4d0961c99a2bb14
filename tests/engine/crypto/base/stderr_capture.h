/*
 * Points the standard error descriptor at a temporary file, so output is caught whether it comes
 * through stdio or a direct write, and puts the old descriptor back on the first text() call or on
 * destruction.
 */
#pragma once

#include <unistd.h>
#include <cstdio>
#include <string>

// Redirects standard error into a temporary file for the life of the object.
class StderrCapture {
public:
    // The old descriptor is duplicated before dup2 replaces it; afterwards it could no longer be
    // reached.
    StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) { dup2(fileno(file_), STDERR_FILENO); }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        // Capturing ends with the first call; later output goes to the real standard error.
        restore();
        std::string out;
        // The duplicated descriptor shares its file offset, which the captured writes have left at
        // the end.
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            // Marks the descriptor as given back, so the destructor does nothing more after
            // text().
            saved_ = -1;
        }
    }
    FILE* file_;
    int saved_;
};
