# Run by cpack once the files are staged: when the package is stripped, the
# programs lose their comment and notes sections too. A strip that knows
# no such option leaves them as they are.
if(NOT CPACK_STRIP_FILES OR NOT CPACK_WENDLE_STRIP)
  return()
endif()
foreach(program ${CPACK_WENDLE_PROGRAMS})
  set(file "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${program}")
  if(EXISTS "${file}")
    execute_process(COMMAND "${CPACK_WENDLE_STRIP}" --remove-section=.comment
                            --remove-section=.note --strip-unneeded "${file}"
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  endif()
endforeach()
