# Memory manager: the public calls (mem.cpp), the list locks (lock.cpp),
# the tag keys (tagkeys.cpp), the heap lists and the heaps' lifecycle
# (heaps.cpp), the allocator inside one heap (heap.cpp), the cache of freed
# large blocks' regions (largecache.cpp) and the table of the manager's
# slots (owner.cpp).
target_sources(vellum PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tagkeys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heaps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/largecache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/owner.cpp)

# The pre-patch program's global operator new and delete through the
# manager.  Only the program links it; the tools and tests keep the
# standard ones.  An object library, so that its definitions are always
# linked in, even where another library (a sanitizer's run-time) already
# offers operator new when the linker reaches it.
add_library(vellum_newdelete OBJECT ${CMAKE_CURRENT_LIST_DIR}/newdelete.cpp)
target_link_libraries(vellum_newdelete PUBLIC vellum)
target_compile_options(vellum_newdelete PRIVATE ${VELLUM_NOEXCEPT_FLAGS})
