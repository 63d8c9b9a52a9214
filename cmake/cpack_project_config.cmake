# Read by cpack for every package it makes (CPACK_PROJECT_CONFIG_FILE in CMakeLists.txt). Unless
# the caller set SOURCE_DATE_EPOCH, it is set to the time of the source's last commit (outside a
# git checkout, midnight UTC of the version's date), and cpack gives every file and member of the
# package that time: two builds of one commit give the same package, byte for byte.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_TAPSIFT_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch ${CPACK_TAPSIFT_DATE_EPOCH})
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
