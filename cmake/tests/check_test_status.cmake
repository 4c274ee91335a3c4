# Runs the probe's suites and cases as the tree's tests are run (through
# kelmor_add_suites) in a CTest tree of their own, and checks what CTest
# reports for each: a failure stays a failure whatever it prints, and only
# a run of nothing but skipped cases is "skipped".
# -DPROBE=<binary> -DSUITES=<test_suites.cmake> -DWORK=<folder> -DCTEST=<ctest>
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/CTestTestfile.cmake"
"include(\"${SUITES}\")
kelmor_add_suites(\"${PROBE}\" \"${WORK}/suites.cmake\" suite 60 \"\" PER suite)
kelmor_add_suites(\"${PROBE}\" \"${WORK}/cases.cmake\" case 60 \"\" PER case)
")
execute_process(COMMAND "${CTEST}" --test-dir "${WORK}" -j4 --no-tests=error
  OUTPUT_VARIABLE out ERROR_VARIABLE err)

set(want
  "suite/FailsAfterANestedRun:Failed"
  "suite/OnlySkipped:Skipped"
  "suite/PassedAndSkipped:Passed"
  "suite/SkipsAfterAFailure:Failed"
  "case/FailsAfterANestedRun.PrintsItsOutput:Failed"
  "case/OnlySkipped.First:Skipped"
  "case/PassedAndSkipped.Passes:Passed"
  "case/PassedAndSkipped.Skips:Skipped"
  "case/SkipsAfterAFailure.Fails:Failed")
set(wrong "")
foreach(entry IN LISTS want)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 status)
  string(REPLACE "." "\\." pattern "${name}")
  if(NOT out MATCHES "Test +#[0-9]+: ${pattern} [^\n]*[ *]${status} ")
    string(APPEND wrong "  ${name} is not reported ${status}\n")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "CTest's report differs:\n${wrong}CTest printed:\n${out}${err}")
endif()
