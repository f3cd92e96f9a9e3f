# Platform layer: every source of the backend of the face being built.
if(WIN32)
  file(GLOB VELLUM_OS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/win32/*.cpp)
else()
  file(GLOB VELLUM_OS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/posix/*.cpp)
endif()
target_sources(vellum PRIVATE ${VELLUM_OS_SOURCES})
# The test-only fault switch (fault.h) is shared by both backends.
if(VELLUM_FAULT_INJECTION)
  target_sources(vellum PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fault.cpp)
endif()

# The test facilities (testhook.h) in two builds.  The library holds the
# product's, which read nothing.  The test suites' read the environment: an
# object library, whose objects a test program links ahead of the library,
# so that the library's own member is never taken.
target_sources(vellum PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testhook_product.cpp)
add_library(vellum_testhooks OBJECT ${CMAKE_CURRENT_LIST_DIR}/testhook.cpp)
target_include_directories(vellum_testhooks PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(vellum_testhooks PRIVATE ${VELLUM_NOEXCEPT_FLAGS})
