# Writes the Python binding's copy of the code tables (QELTRA_*_CODES in qeltra.h, QELTRA_DEVICE_CODES in
# qeltra_util.h) and the version, so the binding prints the same texts as the C headers and the qeltra tool.
# Runs at every configure; the file is rewritten only when it would change. Also usable as a script:
#   cmake -DSOURCE_DIR=<source> -DVERSION=<x.y.z> -DOUTPUT=<file> -P cmake/QeltraCodes.cmake
# qeltra_code_table(SOURCE_DIR HEADER KIND VAR): the table QELTRA_<KIND>_CODES of include/<HEADER>, the
# macro's body: from "#define QELTRA_<KIND>_CODES(X)" to the first line without a continuation.
function(qeltra_code_table source_dir header kind var)
  file(READ "${source_dir}/include/${header}" content)
  string(REGEX MATCH "#define QELTRA_${kind}_CODES\\(X\\)[^\n]*\n([^\n]*\\\\\n)*[^\n]*\n" table "${content}")
  if(table STREQUAL "")
    message(FATAL_ERROR "no QELTRA_${kind}_CODES table in ${header}")
  endif()
  set(${var} "${table}" PARENT_SCOPE)
endfunction()

function(qeltra_write_python_codes source_dir version output)
  string(CONCAT text "# Written by CMake (cmake/QeltraCodes.cmake) from the code tables of include/qeltra.h and\n"
                     "# include/qeltra_util.h: edit the tables there, never this file.\n"
                     "__version__ = \"${version}\"\n")
  foreach(pair IN ITEMS "qeltra.h:STATUS" "qeltra.h:RESULT" "qeltra.h:STAGE" "qeltra.h:IMAGE" "qeltra.h:COMMAND"
                        "qeltra_util.h:DEVICE")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 header)
    list(GET pair 1 kind)
    qeltra_code_table(${source_dir} ${header} ${kind} table)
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

# qeltra_csharp_codes(SOURCE_DIR VERSION VAR): the C# binding's copy of the same tables
# (bindings/dotnet/Codes.cs): a constant per code under its C name, and the texts.
function(qeltra_csharp_codes source_dir version var)
  string(CONCAT text "// Written by CMake (cmake/QeltraCodes.cmake) from the code tables of include/qeltra.h and\n"
                     "// include/qeltra_util.h: edit the tables there, never this file.\n"
                     "namespace Qeltra\n{\n"
                     "    /// <summary>The library's codes (the X-macro tables of qeltra.h and qeltra_util.h) and their texts.</summary>\n"
                     "    public static partial class Codes\n    {\n"
                     "        public const string Version = \"${version}\";\n")
  foreach(pair IN ITEMS "qeltra.h:STATUS:Status" "qeltra.h:RESULT:Result" "qeltra.h:STAGE:Stage"
                        "qeltra.h:IMAGE:Image" "qeltra_util.h:DEVICE:DeviceCode")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 header)
    list(GET pair 1 kind)
    list(GET pair 2 function)
    qeltra_code_table(${source_dir} ${header} ${kind} table)
    set(constants "")
    set(cases "")
    set(entry_pattern "X\\(([A-Z0-9_]+), *(-?[0-9]+), *(\"([^\"\\\\]|\\\\.)*\")\\)")
    while(table MATCHES "${entry_pattern}")
      string(APPEND constants "        public const int ${CMAKE_MATCH_1} = ${CMAKE_MATCH_2};\n")
      string(APPEND cases "                case ${CMAKE_MATCH_2}: return ${CMAKE_MATCH_3};\n")
      string(FIND "${table}" "${CMAKE_MATCH_0}" at)
      string(LENGTH "${CMAKE_MATCH_0}" length)
      math(EXPR at "${at} + ${length}")
      string(SUBSTRING "${table}" ${at} -1 table)
    endwhile()
    string(APPEND text "\n        // QELTRA_${kind}_CODES (${header})\n${constants}"
                       "        /// <summary>The text of a QELTRA_${kind}_CODES value, or null.</summary>\n"
                       "        public static string ${function}Text(int code)\n        {\n"
                       "            switch (code)\n            {\n${cases}"
                       "                default: return null;\n            }\n        }\n")
  endforeach()
  string(APPEND text "    }\n}\n")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND LANGUAGE STREQUAL "csharp")
  # cmake -DLANGUAGE=csharp -DSOURCE_DIR=<source> -DVERSION=<x.y.z> -DOUTPUT=<file> [-DCOMMITTED=<file>]
  #       -P cmake/QeltraCodes.cmake
  # writes the C# tables to OUTPUT; with COMMITTED it fails when that copy differs from them.
  qeltra_csharp_codes("${SOURCE_DIR}" "${VERSION}" text)
  file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}" @ONLY)
  if(COMMITTED)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUTPUT}" "${COMMITTED}" RESULT_VARIABLE differs)
    if(differs)
      message(FATAL_ERROR "${COMMITTED} is stale: the code tables of the headers changed. Refresh it with\n"
                          "  cmake -DLANGUAGE=csharp -DSOURCE_DIR=. -DVERSION=${VERSION} -DOUTPUT=${COMMITTED} -P cmake/QeltraCodes.cmake")
    endif()
  endif()
elseif(CMAKE_SCRIPT_MODE_FILE)
  qeltra_write_python_codes("${SOURCE_DIR}" "${VERSION}" "${OUTPUT}")
endif()
