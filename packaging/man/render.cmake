# Renders one manual page at build time: fills the version into the scdoc
# source, runs scdoc and compresses the page as Debian wants it (gzip -9n, no
# name or time stamp in the header). SOURCE_DATE_EPOCH fixes the page's date
# to the release date, so rebuilds give the same bytes.
#   cmake -DSCDOC=... -DSOURCE=x.1.scd -DOUTPUT=x.1.gz -DPROJECT_VERSION=...
#         -DRELEASE_EPOCH=... -P render.cmake
foreach(var SCDOC SOURCE OUTPUT PROJECT_VERSION RELEASE_EPOCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "render.cmake needs -D${var}=")
  endif()
endforeach()

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
configure_file(${SOURCE} ${page}.scd @ONLY)
set(ENV{SOURCE_DATE_EPOCH} ${RELEASE_EPOCH})
execute_process(COMMAND ${SCDOC}
  INPUT_FILE ${page}.scd
  OUTPUT_FILE ${page}
  ERROR_VARIABLE scdoc_error
  RESULT_VARIABLE scdoc_status)
if(NOT scdoc_status EQUAL 0)
  file(REMOVE ${page})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${scdoc_error}")
endif()
execute_process(COMMAND gzip -9nc ${page}
  OUTPUT_FILE ${OUTPUT}
  RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed compressing ${page}")
endif()
