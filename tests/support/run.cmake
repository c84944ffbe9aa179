# run(COMMAND...) for the tests' cmake -P scripts: runs the command, stops
# with its output when it fails, and leaves that output in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nfailed (${failed}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
