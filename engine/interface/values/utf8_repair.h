#pragma once

// The repair lives below the engine so that the platform layers share it.
#include "platform/text/utf8_repair.h"
