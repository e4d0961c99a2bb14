#pragma once

namespace tessarine {

// Where the sidebar extension answers on the session bus; the file manager's
// module calls it there.
inline constexpr const char* kVolumeSidebarBusName = "com.ombrix.tessarinemount.volume-finder-sync";
inline constexpr const char* kVolumeSidebarObjectPath = "/com/ombrix/tessarinemount/VolumeSidebar";
inline constexpr const char* kVolumeSidebarInterface = "com.ombrix.tessarinemount.VolumeSidebar";

}  // namespace tessarine
