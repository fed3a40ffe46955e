# Installs libispdll for other programs: the runtime library, and for
# developers the header as <ispdll/ispdll.h>, ispdll.pc and a CMake package
# (find_package(ispdll) gives the target ispdll::ispdll).
include(CMakePackageConfigHelpers)

install(TARGETS ispdll EXPORT ispdllTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
# The loader finds a library installed by hand (cmake --install) only once
# its cache knows it: refreshed here, unless the install is staged into a
# DESTDIR (a package build, whose package manager does that at install).
# Nor is it refreshed for an install into another prefix than the configured
# one (cmake --install build --prefix DIR), which the loader does not read.
install(CODE "set(corvane_configured_prefix \"${CMAKE_INSTALL_PREFIX}\")" COMPONENT runtime)
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX STREQUAL corvane_configured_prefix)
    execute_process(COMMAND ldconfig RESULT_VARIABLE ldconfig_status ERROR_QUIET)
    if(NOT ldconfig_status EQUAL 0)
      message(WARNING "ldconfig failed: run it as root before using the installed programs")
    endif()
  endif()
]] COMPONENT runtime)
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
