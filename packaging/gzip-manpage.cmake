# cmake -DGZIP=gzip -DINPUT=page.1 -DOUTPUT=page.1.gz -P gzip-manpage.cmake
# Compresses a manual page (or the Debian changelog) the way Debian wants it:
# best compression, no file name or time stamp stored, so the same input
# gives the same bytes.
execute_process(COMMAND ${GZIP} -9 -n -c ${INPUT}
  OUTPUT_FILE ${OUTPUT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${INPUT}: ${result}")
endif()
