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

# The test facilities (testhook.h) in two builds: the test suites' reads
# the environment, the product's reads nothing.  A program gets the
# product's unless its target property VELLUM_TEST_FACILITIES is set.
add_library(vellum_testhooks STATIC ${CMAKE_CURRENT_LIST_DIR}/testhook.cpp)
add_library(vellum_producthooks STATIC ${CMAKE_CURRENT_LIST_DIR}/testhook_product.cpp)
foreach(hooks vellum_testhooks vellum_producthooks)
  target_include_directories(${hooks} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${hooks} PRIVATE ${VELLUM_NOEXCEPT_FLAGS})
endforeach()
target_link_libraries(vellum PUBLIC
  "$<IF:$<BOOL:$<TARGET_PROPERTY:VELLUM_TEST_FACILITIES>>,vellum_testhooks,vellum_producthooks>")
