# Installation and the Debian package. wendle goes into bin/; dorv.exe,
# which only wendle runs, into libexec/wendle/, where wendle looks first.

install(TARGETS wendle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET dorv)
  install(TARGETS dorv RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/wendle)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/man/wendle.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# cpack -G DEB, run in the build directory.
set(CPACK_PACKAGE_NAME wendle)
set(CPACK_PACKAGE_VENDOR "wendle developers")
set(CPACK_PACKAGE_CONTACT "wendle developers <wendle@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run AWK programs split over files joined by @include")
set(CPACK_PACKAGE_DESCRIPTION "\
wendle is called exactly as AWK is. Its program files and program text may
hold @include lines naming other files, which it replaces by those files,
found through the directories in AWKPATH; it then runs the installed AWK
engine on the expanded program with the other options and operands.")
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Any AWK engine will do; dorv.exe runs "awk" unless DORV_ENGINE names another.
set(CPACK_DEBIAN_PACKAGE_DEPENDS awk)
# The C and C++ runtime libraries, found by dpkg-shlibdeps where it exists.
find_program(WENDLE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(WENDLE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "awk, libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
