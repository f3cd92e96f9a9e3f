# The compression module: dispatcher, Huffman, ADPCM, implode / explode.
target_sources(vellum PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/comp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/huffman.cpp
  ${CMAKE_CURRENT_LIST_DIR}/huffman_weights.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adpcm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/implode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/explode.cpp)
