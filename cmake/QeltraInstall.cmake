# Install rules: headers, libqeltra with its transport and HTTP data libraries, the qeltra tool and
# the simulator program, a CMake package (find_package(qeltra) -> qeltra::qeltra), qeltra.pc, the
# Python binding, and README (with docs/) and LICENSE under the doc directory.
# Included from the top-level CMakeLists.txt after every target exists.
#
# A Windows build installs its part of the Windows kit instead (tools/windows-sdk installs both
# architectures into one tree, qeltra-<version>-windows/): include/, <arch>/bin/ (the DLLs and
# qeltra.exe), <arch>/lib/ (qeltra.lib and qeltra.def for Visual Studio, libqeltra.dll.a for MinGW),
# dotnet/ (the C# binding's sources), README.md with docs/, LICENSE; <arch> is x86 or x64.
if(WIN32)
  set(CMAKE_INSTALL_BINDIR ${QELTRA_WINDOWS_ARCH}/bin)
  set(CMAKE_INSTALL_LIBDIR ${QELTRA_WINDOWS_ARCH}/lib)
  set(CMAKE_INSTALL_INCLUDEDIR include)
  set(CMAKE_INSTALL_DOCDIR .)
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QELTRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qeltra CACHE STRING "Where the CMake package files go")
mark_as_advanced(QELTRA_INSTALL_CMAKEDIR)

install(FILES ${PROJECT_SOURCE_DIR}/include/qeltra.h ${PROJECT_SOURCE_DIR}/include/qeltra_transport.h
              ${PROJECT_SOURCE_DIR}/include/qeltra_webtable.h ${PROJECT_SOURCE_DIR}/include/qeltra_util.h
              ${PROJECT_SOURCE_DIR}/include/qeltra_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

install(TARGETS qeltra EXPORT qeltraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The libraries libqeltra opens by name at run time (transports, the HTTP data library), one target
# a line; those the build made go into the private plug-in directory <libdir>/qeltra/, where
# libqeltra looks for a bare name first. (On Windows they lie beside qeltra.dll.)
set(QELTRA_PLUGIN_TARGETS
  netwire
  serwire
  webtable
)
set(QELTRA_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/qeltra)
foreach(_loaded IN LISTS QELTRA_PLUGIN_TARGETS)
  if(TARGET ${_loaded})
    install(TARGETS ${_loaded}
            LIBRARY DESTINATION ${QELTRA_INSTALL_PLUGINDIR} COMPONENT runtime NAMELINK_SKIP
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT unused EXCLUDE_FROM_ALL)  # no one links them
  endif()
endforeach()

if(WIN32)
  # The module-definition file and Visual Studio's import library that qeltra_windows_dll made.
  install(FILES $<TARGET_FILE_DIR:qeltra>/qeltra.lib ${CMAKE_BINARY_DIR}/windows/qeltra.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/dotnet/ DESTINATION dotnet COMPONENT devel
          FILES_MATCHING PATTERN "*.cs" PATTERN "*.md" PATTERN "tests" EXCLUDE)
endif()

# README with the pages it links (docs/, the simulator's README), laid out as in the source tree so
# that its links resolve, and LICENSE where the tree has one.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime
        FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/sim COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime OPTIONAL)
# The programs find libqeltra relative to themselves, wherever the tree is installed.
file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(_program qeltra_cli qeltra-sim)
  if(TARGET ${_program})
    if(NOT APPLE AND NOT WIN32)
      set_target_properties(${_program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
    endif()
    install(TARGETS ${_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

if(WIN32)  # no CMake package, pkg-config file, Python package or dissector in the Windows kit
  return()
endif()

# The Wireshark dissector.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/qeltra.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/qeltra/wireshark
        COMPONENT runtime)

# The Python binding (pure Python over ctypes): the package, and a file that tells it where the
# installed libqeltra lies relative to itself. It goes to lib/python3.X/site-packages of the prefix
# (X: the minor version of the python3 found here), where that Python looks for the user's packages
# when the prefix is $HOME/.local, and a virtual environment's Python when the prefix is the
# environment; under any other prefix, PYTHONPATH names the directory.
include(${CMAKE_CURRENT_LIST_DIR}/QeltraPython.cmake)
qeltra_find_python(_install_python MODULES sys)
execute_process(COMMAND ${_install_python} -c "import sys; print('python%d.%d' % sys.version_info[:2])"
                OUTPUT_VARIABLE _python_name OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _python_rc ERROR_QUIET)
if(NOT _python_rc EQUAL 0 OR _python_name STREQUAL "")
  set(_python_name python3)
endif()
set(QELTRA_INSTALL_PYTHONDIR lib/${_python_name}/site-packages CACHE STRING
    "Where the Python package qeltra goes (relative to the prefix)")
if(QELTRA_INSTALL_PYTHONDIR STREQUAL "${CMAKE_INSTALL_LIBDIR}/python3/site-packages")  # a tree configured before
  set(QELTRA_INSTALL_PYTHONDIR lib/${_python_name}/site-packages CACHE STRING
      "Where the Python package qeltra goes (relative to the prefix)" FORCE)
endif()
mark_as_advanced(QELTRA_INSTALL_PYTHONDIR)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/qeltra DESTINATION ${QELTRA_INSTALL_PYTHONDIR}
        COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
if(WIN32)
  set(_library_home ${CMAKE_INSTALL_BINDIR})
else()
  set(_library_home ${CMAKE_INSTALL_LIBDIR})
endif()
file(RELATIVE_PATH _package_to_lib ${CMAKE_INSTALL_PREFIX}/${QELTRA_INSTALL_PYTHONDIR}/qeltra
     ${CMAKE_INSTALL_PREFIX}/${_library_home})
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/python/_installed.py
     CONTENT "# Written by the install: where libqeltra lies, relative to this package.\nLIBRARY_DIR = \"${_package_to_lib}\"\n")
install(FILES ${PROJECT_BINARY_DIR}/python/_installed.py DESTINATION ${QELTRA_INSTALL_PYTHONDIR}/qeltra
        COMPONENT python)

install(EXPORT qeltraTargets NAMESPACE qeltra:: DESTINATION ${QELTRA_INSTALL_CMAKEDIR} COMPONENT devel)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qeltraConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/qeltraConfig.cmake
                              INSTALL_DESTINATION ${QELTRA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/qeltraConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qeltraConfig.cmake ${PROJECT_BINARY_DIR}/cmake/qeltraConfigVersion.cmake
        DESTINATION ${QELTRA_INSTALL_CMAKEDIR} COMPONENT devel)

# qeltra.pc names its prefix relative to its own place, so that the installed tree can be moved.
set(_pc_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QELTRA_PC_PREFIX_FROM_PCDIR ${_pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QELTRA_PC_PREFIX_FROM_PCDIR "${QELTRA_PC_PREFIX_FROM_PCDIR}")
file(RELATIVE_PATH QELTRA_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QELTRA_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/qeltra.pc.in ${PROJECT_BINARY_DIR}/cmake/qeltra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qeltra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
