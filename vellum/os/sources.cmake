# Platform layer: the public facility headers here, one backend a face
# (win32/, posix/: one file a facility, the same names on both sides) and
# what both backends share in backend/ (the test facilities, the fault
# switch), which nothing outside the layer includes.
if(WIN32)
  target_sources(vellum PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/win32/barrier.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/confined.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/console.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/debug.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/debughelp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/errormode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/fullpath.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/heap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/library.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/mapping.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/memory_query.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/spawn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/sync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/ui.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/window.cpp)
else()
  target_sources(vellum PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/posix/barrier.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/confined.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/console.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/debug.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/debughelp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/errormode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/fullpath.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/heap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/library.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/mapping.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/memory_query.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/path.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/registry_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/spawn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/sync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/systemtext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/ui.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/window.cpp)
endif()
# The test-only fault switch (fault.h); the POSIX backend routes its calls
# through it.
if(VELLUM_FAULT_INJECTION)
  target_sources(vellum PRIVATE ${CMAKE_CURRENT_LIST_DIR}/backend/fault.cpp)
endif()

# The test facilities (backend/testhook.h) in two builds.  The library holds the
# product's, which read nothing.  The test suites' read the environment: an
# object library, whose objects a test program links ahead of the library,
# so that the library's own member is never taken.
target_sources(vellum PRIVATE ${CMAKE_CURRENT_LIST_DIR}/backend/testhook_product.cpp)
add_library(vellum_testhooks OBJECT ${CMAKE_CURRENT_LIST_DIR}/backend/testhook.cpp)
target_include_directories(vellum_testhooks PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(vellum_testhooks PRIVATE ${VELLUM_NOEXCEPT_FLAGS})
