# Layers that the build enforces. Each layer is a set of folders whose sources and
# headers may include only the headers that the layer's rules allow; a wrong
# include fails the build with the file and the line that break the rule.
#
#   vorn_layer(<target> FOLDERS <folder>... MAY_INCLUDE <regex>...)
#
# FOLDERS are source folders (relative to the top) whose .h and .cpp files,
# not those of sub-folders, make the layer. Every #include "..." of those files
# must match one of the MAY_INCLUDE regular expressions; includes without a
# folder (generated tables, Qt's moc files) are always allowed, as are <...>.
function(vorn_layer target)
  cmake_parse_arguments(L "" "" "FOLDERS;MAY_INCLUDE" ${ARGN})
  set(files)
  foreach(folder IN LISTS L_FOLDERS)
    file(GLOB found CONFIGURE_DEPENDS
         "${CMAKE_SOURCE_DIR}/${folder}/*.h" "${CMAKE_SOURCE_DIR}/${folder}/*.cpp")
    list(APPEND files ${found})
  endforeach()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.layer-checked")
  string(REPLACE ";" "|" allowed "${L_MAY_INCLUDE}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DLAYER=${target}" "-DALLOWED=${allowed}" "-DFILES=${files}"
            "-DTOP=${CMAKE_SOURCE_DIR}" "-DSTAMP=${stamp}"
            -P "${CMAKE_SOURCE_DIR}/cmake/CheckLayerIncludes.cmake"
    DEPENDS ${files} "${CMAKE_SOURCE_DIR}/cmake/CheckLayerIncludes.cmake"
    COMMENT "Checking the includes of layer ${target}"
    VERBATIM)
  add_custom_target(${target}_layer DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_layer)
endfunction()
