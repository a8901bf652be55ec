# Installation and the Debian package. wendle goes into bin/; dorv.exe,
# which only wendle runs, into libexec/wendle/, where wendle looks first.

install(TARGETS wendle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET dorv)
  install(TARGETS dorv RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/wendle)
endif()

# The manual page as installed: its "#!" lines name wendle in the directory
# it is built to be installed in. It is compressed as Debian wants it
# (gzip -9n: no name, no time, so the same page gives the same file), and
# stays plain where there is no gzip.
set(built_page ${CMAKE_BINARY_DIR}/man/wendle.1)
add_custom_command(
  OUTPUT ${built_page}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/man/wendle.1 -DOUTPUT=${built_page}
          -DBINDIR=${CMAKE_INSTALL_FULL_BINDIR} -P ${CMAKE_SOURCE_DIR}/cmake/manual_page.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/man/wendle.1 ${CMAKE_SOURCE_DIR}/cmake/manual_page.cmake
  COMMENT "Writing the manual page for ${CMAKE_INSTALL_FULL_BINDIR}"
  VERBATIM)
find_program(WENDLE_GZIP gzip)
if(WENDLE_GZIP)
  set(compressed_page ${CMAKE_BINARY_DIR}/wendle.1.gz)
  add_custom_command(
    OUTPUT ${compressed_page}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${WENDLE_GZIP} -DINPUT=${built_page}
            -DOUTPUT=${compressed_page} -P ${CMAKE_SOURCE_DIR}/cmake/gzip_file.cmake
    DEPENDS ${built_page} ${CMAKE_SOURCE_DIR}/cmake/gzip_file.cmake
    COMMENT "Compressing the manual page")
  add_custom_target(manual_page ALL DEPENDS ${compressed_page})
  install(FILES ${compressed_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  add_custom_target(manual_page ALL DEPENDS ${built_page})
  install(FILES ${built_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The maintainer the package and its changelog name: DEBFULLNAME and
# DEBEMAIL when they are set, as Debian's tools take them.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(default_maintainer "wendle developers <wendle-developers@example.org>")
endif()
set(WENDLE_MAINTAINER "${default_maintainer}" CACHE STRING
    "The package's maintainer, \"Name <address>\"")

# The copyright file and the changelog, which a package must carry.
set(WENDLE_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WENDLE_GZIP)
  set(compressed_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(
    OUTPUT ${compressed_changelog}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${WENDLE_GZIP} -DINPUT=${CMAKE_BINARY_DIR}/packaging/changelog
            -DOUTPUT=${compressed_changelog} -P ${CMAKE_SOURCE_DIR}/cmake/gzip_file.cmake
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/cmake/gzip_file.cmake
    COMMENT "Compressing the changelog")
  add_custom_target(compressed_changelog ALL DEPENDS ${compressed_changelog})
  install(FILES ${compressed_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# cpack -G DEB, run in the build directory. Configure with
# -DWENDLE_PACKAGE=ON for the package itself: linked dynamically against
# the C library alone, with Debian's build flags, stripped.
set(CPACK_PACKAGE_NAME wendle)
set(CPACK_PACKAGE_VENDOR "wendle developers")
set(CPACK_PACKAGE_CONTACT "${WENDLE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WENDLE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run AWK programs split over files joined by @include")
set(CPACK_PACKAGE_DESCRIPTION "\
wendle is called exactly as AWK is. Its program files and program text may
hold @include lines naming other files, which it replaces by those files,
found through the directories in AWKPATH; it then runs the installed AWK
engine on the expanded program with the other options and operands.")
# A value given on the command line stands. A stripped program keeps no
# comment and no notes section either, as Debian's own tools leave it.
if(NOT DEFINED CPACK_STRIP_FILES)
  set(CPACK_STRIP_FILES ${WENDLE_PACKAGE})
endif()
set(CPACK_WENDLE_STRIP "${CMAKE_STRIP}")
set(CPACK_WENDLE_PROGRAMS ${CMAKE_INSTALL_BINDIR}/wendle ${CMAKE_INSTALL_LIBEXECDIR}/wendle/dorv.exe)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/strip_sections.cmake)
# A package build installs where it was built for, the directory that the
# "#!" line of --help and the manual page names.
if(WENDLE_PACKAGE)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# No engine in the dependencies: every Debian system has awk, and
# DORV_ENGINE names any other. The libraries of a dynamic build are found
# by dpkg-shlibdeps where it exists, else named here as they are linked.
find_program(WENDLE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(WENDLE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(WENDLE_RUNTIME_LINKED_STATICALLY)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
elseif(NOT WENDLE_LINKED_STATICALLY)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
