# Lays the build out as an application bundle, so that every path the host
# computes from its own executable is real.
set(VORN_BUNDLE_DIR "${CMAKE_BINARY_DIR}/${VORN_BUNDLE_NAME}.app")
set(VORN_BUNDLE_CONTENTS "${VORN_BUNDLE_DIR}/Contents")
set(VORN_BUNDLE_MACOS "${VORN_BUNDLE_CONTENTS}/MacOS")
set(VORN_BUNDLE_FRAMEWORKS "${VORN_BUNDLE_CONTENTS}/Frameworks")
set(VORN_BUNDLE_RESOURCES "${VORN_BUNDLE_CONTENTS}/Resources")
# Stand-in programs and tools that are not part of the bundle.
set(VORN_TOOLS_DIR "${CMAKE_BINARY_DIR}/bin")
file(MAKE_DIRECTORY "${VORN_BUNDLE_MACOS}" "${VORN_BUNDLE_FRAMEWORKS}" "${VORN_BUNDLE_RESOURCES}" "${VORN_TOOLS_DIR}")

# A shared library of ours that the bundle's programs load from Contents/Frameworks.
function(vorn_bundle_framework_library target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${VORN_BUNDLE_FRAMEWORKS}"
    BUILD_RPATH "$ORIGIN")
endfunction()
