# The library's export lists, written at configure time from the one list of names
# (src/exports/exported_names.txt, one name a line): the ELF version script, which puts every name
# under the version node QELTRA_0 and hides everything else, and the Windows module-definition file.
# qeltra_write_exports(NAMES_FILE OUT_DIR) sets QELTRA_VERSION_SCRIPT and QELTRA_DEF_FILE.
function(qeltra_write_exports names_file out_dir)
  file(STRINGS ${names_file} names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  list(LENGTH names count)
  set(map "/* Written by CMake from ${names_file}. */\nQELTRA_0 {\n  global:\n")
  set(def "; Written by CMake from ${names_file}.\nLIBRARY qeltra\nEXPORTS\n")
  foreach(name IN LISTS names)
    string(APPEND map "    ${name};\n")
    string(APPEND def "    ${name}\n")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${out_dir}/libqeltra.map CONTENT "${map}" @ONLY)
  file(CONFIGURE OUTPUT ${out_dir}/qeltra.def CONTENT "${def}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${names_file})
  set(QELTRA_VERSION_SCRIPT ${out_dir}/libqeltra.map PARENT_SCOPE)
  set(QELTRA_DEF_FILE ${out_dir}/qeltra.def PARENT_SCOPE)
  set(QELTRA_EXPORT_COUNT ${count} PARENT_SCOPE)
endfunction()
