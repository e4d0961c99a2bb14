#include "app/settings/system_events.h"
