# A build without ui/index.html must fail rather than ship a blank window: run with -P, with
# SOURCE (the project) and WORK (a scratch folder). With every page file the page list
# configures and builds; once index.html is gone the build fails, and so does a fresh
# configuration, naming the file.

function(run_cmake out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${output}" PARENT_SCOPE)
endfunction()

set(project ${SOURCE}/tests/window/missing_page)
set(defines -DVESK_SOURCE_DIR=${SOURCE} -DVESK_UI_DIR=${WORK}/ui)
file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/ui/ DESTINATION ${WORK}/ui)

run_cmake(result text -S ${project} -B ${WORK}/whole -G Ninja ${defines})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the complete page list did not configure:\n${text}")
endif()
run_cmake(result text --build ${WORK}/whole)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the complete page list did not build:\n${text}")
endif()

file(REMOVE ${WORK}/ui/index.html)
run_cmake(result text --build ${WORK}/whole)
if(result EQUAL 0)
  message(FATAL_ERROR "the build went on without index.html:\n${text}")
endif()
run_cmake(result text -S ${project} -B ${WORK}/fresh -G Ninja ${defines})
if(result EQUAL 0)
  message(FATAL_ERROR "the page list configured without index.html:\n${text}")
endif()
# CMake wraps long messages at spaces.
string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
if(NOT text MATCHES "ui/index\\.html does not exist")
  message(FATAL_ERROR "the failure does not name index.html:\n${text}")
endif()
file(REMOVE_RECURSE ${WORK})
