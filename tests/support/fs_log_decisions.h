#pragma once

// The file-system log of the test executables that use this header: the
// writeFsLogLine and fsDebugLogEnabled of fs_log_decisions.cpp take the place
// of the shipped ones at link time and decide as they do, until a test makes
// them decide again.

namespace tessarine::fskit {

// Waits until every queued line is in the file, then forgets the file and the
// debug switch: the next line decides again from the environment.
void forgetFsLogDecisions();

}  // namespace tessarine::fskit
