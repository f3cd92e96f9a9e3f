# The project's one version number (project() in the top CMakeLists.txt),
# handed to the code as vellum/version.h and to the Windows programs as a
# version resource (${VELLUM_RES_DIR}/version.rc, included by their .rc files
# after defining VELLUM_FILE_DESCRIPTION and VELLUM_FILE_NAME).

include(GNUInstallDirs)
set(VELLUM_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
  ${VELLUM_GENERATED_INCLUDE_DIR}/vellum/version.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${VELLUM_RES_DIR}/version.rc @ONLY)
