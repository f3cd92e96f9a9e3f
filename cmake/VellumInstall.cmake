# What `cmake --install` puts in place, and the .deb that CPack makes of it.
#
#   lib/libvellum.a, include/vellum/...   the library and its public headers
#   lib/cmake/vellum/                     find_package(vellum CONFIG), target vellum::vellum
#   lib/pkgconfig/vellum.pc               the same for pkg-config
#   share/vellum/msgtable.bin             the message table a host links as its resource 1
#   bin/vla, share/man/man1/vla.1,        the native tool, its manual page
#   share/bash-completion/completions/vla and its completion
#
# A build inside another project (add_subdirectory) installs nothing unless
# VELLUM_INSTALL is turned on.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(VELLUM_INSTALL "Install the library, its package files and the tool" ${VELLUM_TOP_LEVEL})
if(NOT VELLUM_INSTALL)
  return()
endif()

set(VELLUM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vellum)

install(TARGETS vellum EXPORT vellumTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers: every module's, without the backends' own and the
# modules' internal ones, and without the test-only fault switch and test
# facilities.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vellum/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellum
  FILES_MATCHING PATTERN "*.h"
  PATTERN "posix" EXCLUDE
  PATTERN "win32" EXCLUDE
  PATTERN "internal.h" EXCLUDE
  PATTERN "fault.h" EXCLUDE
  PATTERN "backend" EXCLUDE)
install(FILES ${VELLUM_GENERATED_INCLUDE_DIR}/vellum/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellum)
install(FILES ${VELLUM_MSGTABLE} DESTINATION ${CMAKE_INSTALL_DATADIR}/vellum)

install(EXPORT vellumTargets NAMESPACE vellum:: DESTINATION ${VELLUM_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vellumConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vellumConfig.cmake INSTALL_DESTINATION ${VELLUM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vellumConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vellumConfig.cmake ${PROJECT_BINARY_DIR}/vellumConfigVersion.cmake
  DESTINATION ${VELLUM_CMAKE_DIR})

if(WIN32)
  set(VELLUM_PC_LIBS "-luser32 -ladvapi32")
  set(VELLUM_PC_REQUIRES "")
else()
  set(VELLUM_PC_LIBS "-pthread -ldl")
  set(VELLUM_PC_REQUIRES "libcrypto")
endif()
# The .pc file finds the prefix from its own place, so the installed tree
# can be moved (or unpacked from the .deb anywhere).
file(RELATIVE_PATH VELLUM_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vellum.pc.in ${PROJECT_BINARY_DIR}/vellum.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vellum.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET vla AND NOT CMAKE_CROSSCOMPILING)
  install(TARGETS vla RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual page is written from the tool's own --help texts.
  set(VELLUM_MANPAGE ${PROJECT_BINARY_DIR}/man/vla.1)
  add_custom_command(OUTPUT ${VELLUM_MANPAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/gen_manpage.py $<TARGET_FILE:vla> ${VELLUM_MANPAGE}
    DEPENDS vla ${PROJECT_SOURCE_DIR}/cmake/gen_manpage.py
    COMMENT "Writing the manual page of vla"
    VERBATIM)
  add_custom_target(vla_manpage ALL DEPENDS ${VELLUM_MANPAGE})
  install(FILES ${VELLUM_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/vla/completion.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vla)
endif()

# The .deb of the native face: cpack -G DEB in a release build tree.
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_PACKAGE_NAME vellum)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION "The Vellum library (static, with its headers, CMake package and pkg-config file) and the archive tool vla, which makes, signs, checks and attaches the archives of the Ironvale 2 pre-patch.")
  set(CPACK_PACKAGE_CONTACT "Ironvale 2 pre-patch makers <prepatch@korvane.invalid>")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY vellum)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl-dev")
  set(CPACK_GENERATOR DEB)
  include(CPack)
endif()
