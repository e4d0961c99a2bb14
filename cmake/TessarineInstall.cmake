# What `cmake --install` puts in place, under any prefix: the programs side by
# side in libexec/tessarine (each finds the others beside itself), the command
# line linked into bin, the protection service's systemd unit and the
# sidebar's D-Bus service file naming the prefix they were installed to, the
# sidebar's Nautilus module, and the polkit action of the owner check.
include(GNUInstallDirs)
set(tessarine_libexec ${CMAKE_INSTALL_LIBEXECDIR}/tessarine)
set(tessarine_programs tessarine-mount tessarinefs tessarine-guard tessarine-sidebar)
if(TARGET tessarine-fixture)
  list(APPEND tessarine_programs tessarine-fixture)
endif()
install(TARGETS ${tessarine_programs} RUNTIME DESTINATION ${tessarine_libexec})
install(TARGETS tessarine-sidebar-nautilus LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/nautilus/extensions-4)
install(FILES ${CMAKE_SOURCE_DIR}/data/com.ombrix.tessarinemount.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
# The prefix is known only when installing (`cmake --install --prefix`).
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${tessarine_libexec}/tessarine-mount\" \"\${root}/${CMAKE_INSTALL_BINDIR}/tessarine-mount\" SYMBOLIC)
  message(STATUS \"Installing: \${root}/${CMAKE_INSTALL_BINDIR}/tessarine-mount\")
  set(TESSARINE_LIBEXEC \"\${CMAKE_INSTALL_PREFIX}/${tessarine_libexec}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/guard/daemon/tessarine-guard.service.in\"
    \"\${root}/lib/systemd/system/tessarine-guard.service\" @ONLY)
  message(STATUS \"Installing: \${root}/lib/systemd/system/tessarine-guard.service\")
  configure_file(\"${CMAKE_SOURCE_DIR}/findersync/service/com.ombrix.tessarinemount.volume-finder-sync.service.in\"
    \"\${root}/${CMAKE_INSTALL_DATADIR}/dbus-1/services/com.ombrix.tessarinemount.volume-finder-sync.service\" @ONLY)
  message(STATUS \"Installing: \${root}/${CMAKE_INSTALL_DATADIR}/dbus-1/services/com.ombrix.tessarinemount.volume-finder-sync.service\")
")
# The desktop entry (launcher and its two actions, storage files and the
# tessarinemount: scheme) and the storage files' types.
install(FILES ${CMAKE_SOURCE_DIR}/data/tessarine-mount.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# One application icon for the launcher, the windows and About; its glyph for the tray.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${CMAKE_SOURCE_DIR}/data/tessarine-mount.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
