# What `cmake --install` puts in place for C and C++ programs: the headers,
# the shared and static driver, the simulated chip, a CMake package
# (find_package(tarsio) gives tarsio::tarsio, tarsio::tarsio_static and
# tarsio::sim) and pkg-config files (tarsio, tarsio-sim).
include(CMakePackageConfigHelpers)

set(TARSIO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarsio)

# The recordings' reader is the programs' own (static, beside libzstd): its header stays in the tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tarsio ${PROJECT_SOURCE_DIR}/sim/include/tarsio
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development PATTERN recording_file.hpp EXCLUDE)
install(TARGETS tarsio tarsio_static tarsio_sim EXPORT tarsioTargets COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT tarsioTargets NAMESPACE tarsio:: DESTINATION ${TARSIO_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarsioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarsioConfig.cmake INSTALL_DESTINATION ${TARSIO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarsioConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarsioConfig.cmake ${PROJECT_BINARY_DIR}/tarsioConfigVersion.cmake
        DESTINATION ${TARSIO_CMAKE_DIR} COMPONENT development)

# The pkg-config files name their prefix relative to where they lie, so an
# installed tree can be moved (or installed with --prefix); an absolute
# CMAKE_INSTALL_*DIR is taken as it is.
file(RELATIVE_PATH TARSIO_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(TARSIO_PC_PREFIX "\${pcfiledir}/${TARSIO_PC_UP}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(TARSIO_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(TARSIO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc tarsio tarsio-sim)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endforeach()

# The licence beside the installed library.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
