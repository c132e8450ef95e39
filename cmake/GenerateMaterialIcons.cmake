# Turns the icon names and code points of the Material Design icon font (the
# SCSS map shipped with the Debian package) into a sorted C++ table.
# Usage: cmake -DSCSS=<_variables.scss> -DOUTPUT=<file.inc> -P GenerateMaterialIcons.cmake
file(STRINGS "${SCSS}" lines REGEX "^[ \t]*\"[a-z0-9_]+\": [0-9a-f]+,?$")
set(entries "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "\"([a-z0-9_]+)\": ([0-9a-f]+)" _ "${line}")
  list(APPEND entries "{\"${CMAKE_MATCH_1}\", 0x${CMAKE_MATCH_2}},")
endforeach()
list(REMOVE_DUPLICATES entries)
list(SORT entries)
list(JOIN entries "\n" body)
file(WRITE "${OUTPUT}.tmp" "// Generated from the Material Design icon font's code points.\n${body}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
