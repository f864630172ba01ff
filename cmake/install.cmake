# What `cmake --install build --prefix P` puts under P, in the GNU layout:
#
#   bin/tavix                            the host program
#   include/tavix.h                      the C interface
#   lib/libtavix.so.X.Y.Z                the library, SONAME libtavix.so.X,
#   lib/libtavix.so.X, lib/libtavix.so   and its two links
#   lib/pkgconfig/tavix.pc               for pkg-config --cflags --libs tavix
#   lib/cmake/tavix/                     for find_package(tavix): tavix::tavix
#
# (lib is lib64 or lib/<multiarch> where GNUInstallDirs says so.) Every
# version in them is the project's.
include(CMakePackageConfigHelpers)

set(TAVIX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavix)

install(TARGETS tavix EXPORT tavixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET tavix_host)
  install(TARGETS tavix_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT tavixTargets NAMESPACE tavix:: DESTINATION ${TAVIX_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavixConfig.cmake
  INSTALL_DESTINATION ${TAVIX_PACKAGE_DIR})
# One SONAME per major version, so any version of the same major answers a
# request for an older one.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavixConfig.cmake ${PROJECT_BINARY_DIR}/tavixConfigVersion.cmake
  DESTINATION ${TAVIX_PACKAGE_DIR})

# tavix.pc names the prefix it is installed under, which `--prefix` may
# change after the configure step, so it is written when the install runs
# (with that prefix; a DESTDIR stages the file, not its paths) and then
# installed like any other file.
install(CODE "
  set(TAVIX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TAVIX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(TAVIX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(TAVIX_PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/write_pkg_config.cmake\")
  tavix_write_pkg_config(\"${CMAKE_CURRENT_LIST_DIR}/tavix.pc.in\" \"${PROJECT_BINARY_DIR}/install/tavix.pc\")
")
install(FILES ${PROJECT_BINARY_DIR}/install/tavix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
