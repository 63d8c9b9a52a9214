# cmake -DGENERATED=<file> -DCOMMITTED=<file> -DTEMPLATE=<file> -DTARGET=<target> -P this
# Fails when the committed copy of a generated file is not the text its template gives now.
file(READ "${GENERATED}" generated)
file(READ "${COMMITTED}" committed)
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR "${COMMITTED} is not what ${TEMPLATE} gives for this version and date. "
                      "Edit ${TEMPLATE}, run `cmake --build <build-dir> --target ${TARGET}` "
                      "and commit both files.")
endif()
