target_sources(vellum PRIVATE ${CMAKE_CURRENT_LIST_DIR}/name.cpp)
