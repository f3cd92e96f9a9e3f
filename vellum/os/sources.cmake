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
