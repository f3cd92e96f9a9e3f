# The critical-error report: the display (box, debugger line, the answer),
# the error handlers, the handle-leak report and the error log files.
target_sources(vellum PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errlog.cpp)
# The error log's traces walk frame pointers through these functions.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/display.cpp ${CMAKE_CURRENT_LIST_DIR}/errlog.cpp
  TARGET_DIRECTORY vellum PROPERTIES COMPILE_OPTIONS -fno-omit-frame-pointer)
