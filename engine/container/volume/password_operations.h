#pragma once

#include <cstdint>

#include "engine/container/volume/helper_context.h"

// Password work on a container through its helper context. Results are
// engine status codes; getters' own answers pass through unchanged.

// One verification of the getter's password; opens the header when needed.
int TVVerifyPassword(TVHelperContext* context);
// Verifies and asks the getter again after a wrong password until a password
// opens the container or the getter gives up. An error that another password
// cannot change ends the loop. With mainOnly a password that opens only a
// hidden part counts as wrong.
int TVPasswordLoop(TVHelperContext* context, uint8_t mainOnly);
// Decodes the context's channel into its volume (volumeState when none).
int TVDecodeVolume_pwdObj(TVHelperContext* context);
int TVCheckPassword_pwdObj(TVHelperContext* context, cPwdGet* secondGetter);
int TVChangePassword_pwdObj(TVHelperContext* context, cPwdGet* oldGetter, cPwdGet* newGetter);
int TVAddPassword_pwdObj(TVHelperContext* context, cPwdGet* oldGetter, cPwdGet* newGetter);
int TVRemovePassword_pwdObj(TVHelperContext* context, cPwdGet* removedGetter, uint8_t force);
