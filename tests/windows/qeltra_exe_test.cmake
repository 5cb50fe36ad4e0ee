# Runs qeltra.exe under Wine against the simulator on PORT: append two users, count them, query one;
# append a third from standard input (a file of a byte 0x1A inside a name, which text mode would take
# for the end of the input).
set(connect "protocol=UDP,ipaddress=127.0.0.1,port=${PORT},timeout=2000,passwd=0")
function(tool expected_rc expected_out)
  set(input "")
  if(INPUT)
    set(input INPUT_FILE ${INPUT})
  endif()
  execute_process(COMMAND ${EMULATOR} ${TOOL} --connect ${connect} ${ARGN} ${input}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL expected_rc OR NOT out MATCHES "${expected_out}")
    message(FATAL_ERROR "qeltra ${ARGN}: exit ${rc} (expected ${expected_rc})\n${out}\n${err}")
  endif()
endfunction()
tool(0 "2" append user "pin=41\tname=Wine one\r\npin=42\tname=Wine two")
tool(0 "^2[\r\n]" count user)
tool(0 "Wine two" query user --filter pin=42)
tool(2 "" count)  # a usage error
string(ASCII 26 eof)
set(INPUT ${CMAKE_CURRENT_BINARY_DIR}/qeltra_exe_stdin.txt)
file(WRITE ${INPUT} "pin=43\tname=Wine${eof}three\r\n")
tool(0 "" append user -)
unset(INPUT)
tool(0 "Wine${eof}three" query user --filter pin=43)
