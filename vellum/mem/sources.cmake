# Memory manager: the tagged heaps and the allocator inside one heap.
target_sources(vellum PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/owner.cpp)

# The pre-patch program's global operator new and delete through the
# manager.  Only the program links it; the tools and tests keep the
# standard ones.  An object library, so that its definitions are always
# linked in, even where another library (a sanitizer's run-time) already
# offers operator new when the linker reaches it.
add_library(vellum_newdelete OBJECT ${CMAKE_CURRENT_LIST_DIR}/newdelete.cpp)
target_link_libraries(vellum_newdelete PUBLIC vellum)
target_compile_options(vellum_newdelete PRIVATE ${VELLUM_NOEXCEPT_FLAGS})
