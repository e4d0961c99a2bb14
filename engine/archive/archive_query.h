#pragma once

#include <cstdint>

#include "engine/archive/tva_archive.h"

// Questions and progress of the archive's maintenance go to its user query;
// an archive without one has nobody to ask: every answer is 0.
namespace archive_query {

enum Style : int { kOkCancel = 1, kYesNoCancel = 3, kYesNoCancelQuestion = 35 };
enum Answer : int { kNoAnswer = 0, kOk = 1, kCancel = 2, kYes = 6, kNo = 7 };

inline int ask(const cTVArchive& archive, const char* message, const char* caption, int style) {
    return archive.userQuery ? archive.userQuery->askQuestion(message, caption, style) : kNoAnswer;
}
inline bool stopRequested(const cTVArchive& archive) { return archive.userQuery && archive.userQuery->stopFlag() != 0; }
inline void stepStart(const cTVArchive& archive, const char* text) {
    if (archive.userQuery) archive.userQuery->reportStepStart(text);
}
inline void stepEnd(const cTVArchive& archive, const char* text) {
    if (archive.userQuery) archive.userQuery->reportStepEnd(text);
}
inline void percent(const cTVArchive& archive, uint32_t value) {
    if (archive.userQuery) archive.userQuery->reportPercent(value);
}

}  // namespace archive_query
