# Install rules: headers, libqeltra with its transport and HTTP data libraries, the qeltra tool and
# the simulator program, a CMake package (find_package(qeltra) -> qeltra::qeltra) and qeltra.pc.
# Included from the top-level CMakeLists.txt after every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QELTRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qeltra CACHE STRING "Where the CMake package files go")
mark_as_advanced(QELTRA_INSTALL_CMAKEDIR)

install(FILES ${PROJECT_SOURCE_DIR}/include/qeltra.h ${PROJECT_SOURCE_DIR}/include/qeltra_transport.h
              ${PROJECT_SOURCE_DIR}/include/qeltra_webtable.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

install(TARGETS qeltra EXPORT qeltraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The libraries libqeltra opens by name at run time: they go into its own directory, where it looks.
foreach(_loaded netwire serwire webtable)
  if(TARGET ${_loaded})
    install(TARGETS ${_loaded}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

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
