# qeltra_find_python(VAR MODULES m1 m2 ...): a Python 3 that can import every module named, in VAR.
# Tried in this order: -DQELTRA_PYTHON=..., the first python3 on the PATH, the system's
# /usr/bin/python3 (a pyenv or venv python3 may lack Debian's python3-pytest). Without one, VAR is
# "python3" and a warning says which modules are missing; the tests that need it fail until then.
function(qeltra_find_python var)
  cmake_parse_arguments(P "" "" "MODULES" ${ARGN})
  find_program(QELTRA_PATH_PYTHON3 NAMES python3)
  set(_candidates ${QELTRA_PYTHON} ${QELTRA_PATH_PYTHON3} /usr/bin/python3)
  if(QELTRA_SANITIZE)
    # A sanitizer runtime is preloaded into the interpreter itself, not into a wrapper script.
    set(_candidates ${QELTRA_PYTHON} /usr/bin/python3 ${QELTRA_PATH_PYTHON3})
  endif()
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
# into a program built without the sanitizer runtime (the Python interpreter, a consumer compiled
# by the test). In a sanitizer build such a program needs the runtime loaded first. The macro sets
# QELTRA_SANITIZER_RUNTIME to the runtime's path (empty in a plain build) and
# QELTRA_SANITIZER_PRELOAD_ENV to the environment that preloads it into a Python test; a test that
# compiles a consumer passes the path on in QELTRA_TEST_PRELOAD, for the consumer's run alone (a
# shell with the thread sanitizer's runtime preloaded crashes, and the compilers need none).
# Leak checking is off where Python runs preloaded: the interpreter keeps its objects until it
# exits, which is not libqeltra's to free; the GoogleTest programs and the consumers check leaks.
macro(qeltra_python_tests var what)
  set(QELTRA_SANITIZER_RUNTIME "")
  set(QELTRA_SANITIZER_PRELOAD_ENV "")
  if(QELTRA_SANITIZE)
    if(NOT QELTRA_SANITIZE STREQUAL "thread")
      set(_runtime libasan.so)
      set(_options "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1")
    else()
      set(_runtime libtsan.so)
      set(_options "TSAN_OPTIONS=halt_on_error=1")
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime}
                    OUTPUT_VARIABLE QELTRA_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(QELTRA_SANITIZER_PRELOAD_ENV "LD_PRELOAD=${QELTRA_SANITIZER_RUNTIME}" "${_options}")
    message(STATUS "QELTRA_SANITIZE=${QELTRA_SANITIZE}: ${what} run with ${QELTRA_SANITIZER_RUNTIME} preloaded")
  endif()
  qeltra_find_python(${var} ${ARGN})
endmacro()
