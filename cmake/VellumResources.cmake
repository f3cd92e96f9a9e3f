# Resources of the programs and test binaries.
#
# The message table is generated from vellum/err/messages.def.  A target's
# resources are written as one .rc file: the Windows face compiles and links
# it as usual; the POSIX face compiles the same file with windres into a
# .res file and embeds its entries through a generated source.

set(VELLUM_RES_DIR ${PROJECT_BINARY_DIR}/res)
set(VELLUM_MSGTABLE ${VELLUM_RES_DIR}/msgtable.bin)

add_custom_command(OUTPUT ${VELLUM_MSGTABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLUM_RES_DIR}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/gen_msgtable.py
          ${PROJECT_SOURCE_DIR}/vellum/err/messages.def ${VELLUM_MSGTABLE}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/gen_msgtable.py ${PROJECT_SOURCE_DIR}/vellum/err/messages.def
  COMMENT "Building the message table"
  VERBATIM)
add_custom_target(vellum_msgtable DEPENDS ${VELLUM_MSGTABLE})

if(WIN32)
  set(VELLUM_WINDRES ${CMAKE_RC_COMPILER})
else()
  find_program(VELLUM_WINDRES NAMES i686-w64-mingw32-windres REQUIRED)
endif()

# vellum_add_resources(<target> <rc file> [DEPENDS <files the .rc names>...])
function(vellum_add_resources target rcfile)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_filename_component(rcabs ${rcfile} ABSOLUTE)
  get_filename_component(rcdir ${rcabs} DIRECTORY)
  set(deps ${VELLUM_MSGTABLE} ${ARG_DEPENDS})
  if(WIN32)
    target_sources(${target} PRIVATE ${rcabs})
    set_source_files_properties(${rcabs} TARGET_DIRECTORY ${target}
      PROPERTIES OBJECT_DEPENDS "${deps}")
    target_include_directories(${target} PRIVATE ${VELLUM_RES_DIR} ${rcdir} ${PROJECT_SOURCE_DIR})
  else()
    set(res ${CMAKE_CURRENT_BINARY_DIR}/${target}.res)
    set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
    add_custom_command(OUTPUT ${cpp}
      COMMAND ${VELLUM_WINDRES} -O res -I ${VELLUM_RES_DIR} -I ${rcdir} -I ${PROJECT_SOURCE_DIR}
              ${rcabs} -o ${res}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/gen_resources.py ${res} ${cpp}
      DEPENDS ${rcabs} ${deps} ${PROJECT_SOURCE_DIR}/cmake/gen_resources.py
      WORKING_DIRECTORY ${rcdir}
      COMMENT "Embedding the resources of ${target}"
      VERBATIM)
    target_sources(${target} PRIVATE ${cpp})
  endif()
  add_dependencies(${target} vellum_msgtable)
endfunction()
