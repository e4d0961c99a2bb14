#include "engine/interface/c/call_frame.h"

#include "platform/thread/main_thread.h"

namespace tessarine::bridge {

bool onMainThread() noexcept { return MainThread::isCurrent(); }

}  // namespace tessarine::bridge
