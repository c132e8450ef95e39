# Generates the code-to-English country name table from the installed iso-codes
# data set (the plain "name" field of ISO 3166-1), plus XK.
# Usage: cmake -DISO_JSON=... -DOUTPUT=... -P GenerateCountryNames.cmake
file(READ "${ISO_JSON}" json)
string(JSON entries GET "${json}" "3166-1")
string(JSON count LENGTH "${entries}")
math(EXPR last "${count} - 1")
set(body "// Generated from the iso-codes data set; do not edit.\n")
foreach(i RANGE ${last})
  string(JSON code GET "${entries}" ${i} "alpha_2")
  string(JSON name GET "${entries}" ${i} "name")
  string(REPLACE "\\" "\\\\" name "${name}")
  string(REPLACE "\"" "\\\"" name "${name}")
  string(APPEND body "{\"${code}\", \"${name}\"},\n")
endforeach()
string(APPEND body "{\"XK\", \"XK\"},\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
