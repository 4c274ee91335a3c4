# Shared helpers for the project's targets.
include_guard(GLOBAL)

# kelmor_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest binary; every test in it carries the label, so the test
# command can run each label inside what it needs (a bus, a display, ALSA).
function(kelmor_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kelmor_test_support GTest::gtest GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "no_proxy=127.0.0.1,localhost;NO_PROXY=127.0.0.1,localhost"
    TEST_PREFIX "${T_LABEL}/")
endfunction()
