# The trace that a test run wrote is there and holds at least MIN bytes.
if(NOT EXISTS "${FILE}")
  message(FATAL_ERROR "no trace was written to ${FILE}")
endif()
file(SIZE "${FILE}" size)
if(size LESS ${MIN})
  message(FATAL_ERROR "the trace ${FILE} holds ${size} bytes, fewer than ${MIN}")
endif()
