# cmake -DNM=<nm> -DWITHOUT=<file> [-DWITH=<file>] -P check_automation.cmake
# Fails unless WITHOUT (a static library or a linked binary) never calls
# WebKit's switch that lets WebDriver drive a window, and WITH, when given,
# does: the check that what an application links has no automation in it.
set(symbol webkit_web_context_set_automation_allowed)

function(calls file out)
  # A linked binary may be stripped; its imports stay in the dynamic table.
  set(flags --undefined-only)
  if(NOT file MATCHES "\\.a$")
    list(APPEND flags --dynamic)
  endif()
  execute_process(COMMAND ${NM} ${flags} ${file} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${file}")
  endif()
  if(symbols MATCHES " ${symbol}(@[^\n]*)?\n")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

calls(${WITHOUT} found)
if(found)
  message(FATAL_ERROR "${WITHOUT} has WebDriver automation compiled in (${symbol})")
endif()
message(STATUS "${WITHOUT}: no automation")
if(DEFINED WITH)
  calls(${WITH} found)
  if(NOT found)
    message(FATAL_ERROR "${WITH} lacks WebDriver automation (${symbol}): the check no longer sees it")
  endif()
  message(STATUS "${WITH}: automation")
endif()
