# What `cmake --install` puts in place, under any prefix: the programs side by
# side in libexec/tessarine (each finds the others beside itself), the command
# line linked into bin, the protection service's systemd unit and the
# sidebar's D-Bus service file naming the prefix they were installed to, the
# sidebar's Nautilus module, and the polkit action of the owner check.
# The programs install themselves (tessarine_add_program); the fixture tool
# of the tests goes beside them.
set(tessarine_libexec ${TESSARINE_PROGRAM_DESTINATION})
if(TARGET tessarine-fixture)
  install(TARGETS tessarine-fixture RUNTIME DESTINATION ${tessarine_libexec})
endif()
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
