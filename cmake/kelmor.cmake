# Shared helpers for the project's targets.
include_guard(GLOBAL)
set(KELMOR_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

# kelmor_unity(<target>...)
# Compiles a target's sources in batches of eight, one compiler run per batch:
# the headers every file reads (GoogleTest, JSON, fmt, the standard library)
# are parsed, instantiated and generated once per batch instead of once per
# file, which cuts the CPU time of a clean build of these targets by 40 to 70
# per cent. Names in unnamed namespaces must therefore differ between the
# files of a target. KELMOR_UNITY_BUILD=OFF compiles file by file, as before.
option(KELMOR_UNITY_BUILD "Compile the larger targets in batches of files" ON)
function(kelmor_unity)
  if(NOT KELMOR_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # GCC takes a type from an unnamed namespace of one file of a batch as
    # though it came from a header shared with other files.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endforeach()
endfunction()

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
  kelmor_unity(${name})
  set(env "no_proxy=127.0.0.1,localhost;NO_PROXY=127.0.0.1,localhost")
  # The window cases each start a whole program in a display: one process per
  # case lets them run side by side. The other cases take milliseconds, while a
  # sanitized process takes about a second to start and to check for leaks at
  # its end: one process per suite. The list is read from the binary when
  # ctest runs, after a build.
  set(per suite)
  if(T_LABEL STREQUAL "window")
    set(per case)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"include(\"${KELMOR_CMAKE_DIR}/test_suites.cmake\")
kelmor_add_suites(\"$<TARGET_FILE:${name}>\" \"${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake\"
  \"${T_LABEL}\" \"${T_TIMEOUT}\" \"${env}\" PER ${per})
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
