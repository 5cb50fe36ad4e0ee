# Writes the Python binding's copy of the code tables (QELTRA_*_CODES in qeltra.h, QELTRA_DEVICE_CODES in
# qeltra_util.h) and the version, so the binding prints the same texts as the C headers and the qeltra tool.
# Runs at every configure; the file is rewritten only when it would change. Also usable as a script:
#   cmake -DSOURCE_DIR=<source> -DVERSION=<x.y.z> -DOUTPUT=<file> -P cmake/QeltraCodes.cmake
function(qeltra_write_python_codes source_dir version output)
  string(CONCAT text "# Written by CMake (cmake/QeltraCodes.cmake) from the code tables of include/qeltra.h and\n"
                     "# include/qeltra_util.h: edit the tables there, never this file.\n"
                     "__version__ = \"${version}\"\n")
  foreach(pair IN ITEMS "qeltra.h:STATUS" "qeltra.h:RESULT" "qeltra.h:STAGE" "qeltra.h:IMAGE" "qeltra_util.h:DEVICE")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 header)
    list(GET pair 1 kind)
    file(READ "${source_dir}/include/${header}" content)
    # The table is the macro's body: from "#define QELTRA_<kind>_CODES(X)" to the first line without a
    # continuation.
    string(REGEX MATCH "#define QELTRA_${kind}_CODES\\(X\\)[^\n]*\n([^\n]*\\\\\n)*[^\n]*\n" table "${content}")
    if(table STREQUAL "")
      message(FATAL_ERROR "no QELTRA_${kind}_CODES table in ${header}")
    endif()
    string(APPEND text "\n${kind} = {\n")
    # One entry at a time (texts may hold ";", so no CMake lists).
    set(entry_pattern "X\\(([A-Z0-9_]+), *(-?[0-9]+), *(\"([^\"\\\\]|\\\\.)*\")\\)")
    while(table MATCHES "${entry_pattern}")
      string(APPEND text "    ${CMAKE_MATCH_2}: (\"${CMAKE_MATCH_1}\", ${CMAKE_MATCH_3}),\n")
      string(FIND "${table}" "${CMAKE_MATCH_0}" at)
      string(LENGTH "${CMAKE_MATCH_0}" length)
      math(EXPR at "${at} + ${length}")
      string(SUBSTRING "${table}" ${at} -1 table)
    endwhile()
    string(APPEND text "}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${output}" CONTENT "${text}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  qeltra_write_python_codes("${SOURCE_DIR}" "${VERSION}" "${OUTPUT}")
endif()
