# cmake -DGZIP=... -DINPUT=file -DOUTPUT=file.gz -P gzip_file.cmake
# Compresses at the highest level, with no name and no time in the header.
execute_process(COMMAND ${GZIP} -9n -c ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${INPUT}: ${status}")
endif()
