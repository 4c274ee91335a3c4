# Shared helpers for the project's targets.
include_guard(GLOBAL)
set(KELMOR_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

# kelmor_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [SUPPORT <target>])
# One GoogleTest binary; every test in it carries the label, so the test
# command can run each label inside what it needs (a bus, a display, ALSA).
# SUPPORT replaces the core's test support (a layer that must not link the core);
# TIMEOUT bounds each test case in seconds (default 300).
function(kelmor_test name)
  cmake_parse_arguments(T "" "LABEL;SUPPORT;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_SUPPORT)
    set(T_SUPPORT kelmor_test_support)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${T_SUPPORT} GTest::gtest GTest::gmock)
  set(env "no_proxy=127.0.0.1,localhost;NO_PROXY=127.0.0.1,localhost")
  if(T_LABEL STREQUAL "window")
    # Each window case starts a whole program in a display: one process per
    # case lets them run side by side.
    include(GoogleTest)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}"
      TEST_PREFIX "${T_LABEL}/")
  else()
    # The other cases take milliseconds, while a sanitized process takes about
    # a second to start and to check for leaks at its end: one process per
    # suite. The list is read from the binary when ctest runs, after a build.
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"include(\"${KELMOR_CMAKE_DIR}/test_suites.cmake\")
kelmor_add_suites(\"$<TARGET_FILE:${name}>\" \"${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake\"
  \"${T_LABEL}\" \"${T_TIMEOUT}\" \"${env}\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endif()
endfunction()
