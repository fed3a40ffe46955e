# Installs libispdll for other programs: the runtime library, and for
# developers the header as <ispdll/ispdll.h>, ispdll.pc and a CMake package
# (find_package(ispdll) gives the target ispdll::ispdll).
include(CMakePackageConfigHelpers)

install(TARGETS ispdll EXPORT ispdllTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES include/ispdll.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ispdll COMPONENT dev)

configure_file(ispdll.pc.in ispdll.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ispdll.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ispdll)
install(EXPORT ispdllTargets NAMESPACE ispdll:: DESTINATION ${cmake_dir} COMPONENT dev)
configure_package_config_file(ispdllConfig.cmake.in ispdllConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(ispdllConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ispdllConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ispdllConfigVersion.cmake
  DESTINATION ${cmake_dir} COMPONENT dev)
