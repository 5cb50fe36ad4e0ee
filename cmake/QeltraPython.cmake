# qeltra_find_python(VAR MODULES m1 m2 ...): a Python 3 that can import every module named, in VAR.
# Tried in this order: -DQELTRA_PYTHON=..., the first python3 on the PATH, the system's
# /usr/bin/python3 (a pyenv or venv python3 may lack Debian's python3-pytest). Without one, VAR is
# "python3" and a warning says which modules are missing; the tests that need it fail until then.
function(qeltra_find_python var)
  cmake_parse_arguments(P "" "" "MODULES" ${ARGN})
  find_program(QELTRA_PATH_PYTHON3 NAMES python3)
  set(_candidates ${QELTRA_PYTHON} ${QELTRA_PATH_PYTHON3} /usr/bin/python3)
  list(REMOVE_DUPLICATES _candidates)
  list(JOIN P_MODULES ", " _modules)
  foreach(_python IN LISTS _candidates)
    if(EXISTS ${_python})
      execute_process(COMMAND ${_python} -c "import ${_modules}" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
      if(_rc EQUAL 0)
        set(${var} ${_python} PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(WARNING "No python3 that can import ${_modules} (Debian: python3-pytest for pytest); tests that need it will fail")
  set(${var} python3 PARENT_SCOPE)
endfunction()

# qeltra_python_tests(VAR WHAT MODULES ...): as qeltra_find_python, for tests that load libqeltra
# into a program built without the sanitizer runtime. In a sanitizer build (QELTRA_SANITIZE) they
# cannot run, and the macro returns from the calling CMakeLists.txt, leaving WHAT out.
macro(qeltra_python_tests var what)
  if(QELTRA_SANITIZE)
    message(STATUS "QELTRA_SANITIZE=${QELTRA_SANITIZE}: ${what} left out")
    return()
  endif()
  qeltra_find_python(${var} ${ARGN})
endmacro()
