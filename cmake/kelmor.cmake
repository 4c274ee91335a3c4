# Shared helpers for the project's targets.
include_guard(GLOBAL)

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
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "no_proxy=127.0.0.1,localhost;NO_PROXY=127.0.0.1,localhost"
    TEST_PREFIX "${T_LABEL}/")
endfunction()
