# vorn_add_test(NAME <exe> LABEL unit|sim|netns|e2e SOURCES ... [LIBS ...] [QT]
#               [SERIAL <gtest pattern>...])
# Builds one GoogleTest executable and registers its cases with CTest under the
# label. QT links the offscreen QApplication test main instead of gtest_main.
# The cases that SERIAL names run with no other test beside them.
function(vorn_add_test)
  cmake_parse_arguments(T "QT" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;PROPERTIES;SERIAL" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_QT)
    target_link_libraries(${T_NAME} PRIVATE vorn_test_main_qt)
  else()
    target_link_libraries(${T_NAME} PRIVATE vorn_test_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gmock vorn_test_support ${T_LIBS})
  # App is found in its framework folder, which the linker does not add by itself.
  set_target_properties(${T_NAME} PROPERTIES BUILD_RPATH "${VORN_BUNDLE_FRAMEWORKS}/App.framework")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The test mains set the environment (VORN_TEST, the offscreen platform, the
  # build and bundle folders); CMake 3.25 cannot pass a list of variables here.
  # A case that calls GTEST_SKIP is reported as skipped, not as passed.
  set(properties LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${T_PROPERTIES})
  if(T_SERIAL)
    list(JOIN T_SERIAL ":" serial)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${serial}" PROPERTIES ${properties})
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_FILTER "${serial}" PROPERTIES ${properties} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  endif()
endfunction()
