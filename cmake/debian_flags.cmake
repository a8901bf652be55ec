# Debian's build flags for a package build, from dpkg-buildflags with every
# hardening feature (bindnow included) unless DEB_BUILD_MAINT_OPTIONS says
# otherwise. CMake reads no CPPFLAGS, so the preprocessor's flags
# (_FORTIFY_SOURCE) join the compile flags.
find_program(WENDLE_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT WENDLE_DPKG_BUILDFLAGS)
  message(STATUS "wendle: no dpkg-buildflags, so the package build adds no flags of Debian's")
  return()
endif()
if(NOT DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
endif()
function(wendle_buildflags name result)
  execute_process(COMMAND ${WENDLE_DPKG_BUILDFLAGS} --get ${name}
                  OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
  endif()
  set(${result} "${value}" PARENT_SCOPE)
endfunction()
wendle_buildflags(CPPFLAGS cppflags)
wendle_buildflags(CFLAGS cflags)
wendle_buildflags(CXXFLAGS cxxflags)
wendle_buildflags(LDFLAGS ldflags)
string(APPEND CMAKE_C_FLAGS " ${cppflags} ${cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${ldflags}")
