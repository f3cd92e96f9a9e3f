# The error core: the last-error convention, the library's codes and the
# text of a code.  A leaf above the platform layer.
target_sources(vellum PRIVATE ${CMAKE_CURRENT_LIST_DIR}/errtext.cpp)
