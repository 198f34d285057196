# Installs the build into WORK_DIR/prefix, builds the model of MODEL_SOURCE_DIR
# against that install alone, and runs it with the installed cpchsim.
set(PREFIX ${WORK_DIR}/prefix)
set(MODEL_BUILD ${WORK_DIR}/model-build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (status ${status}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

run_step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
run_step("configuring the outside model" ${CMAKE_COMMAND} -S ${MODEL_SOURCE_DIR} -B ${MODEL_BUILD}
  -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step("building the outside model" ${CMAKE_COMMAND} --build ${MODEL_BUILD})

# The model directory: the module beside its description file.
set(MODEL_DIR ${WORK_DIR}/models)
file(MAKE_DIRECTORY ${MODEL_DIR})
file(COPY ${MODEL_BUILD}/liboutside_models.so ${MODEL_SOURCE_DIR}/tick_counter.model.toml
  DESTINATION ${MODEL_DIR})

set(ENV{CPCHSIM_MODEL_PATH} ${MODEL_DIR})
run_step("cpchsim models" ${PREFIX}/bin/cpchsim models)
if(NOT step_output MATCHES "tick_counter")
  message(FATAL_ERROR "installed cpchsim does not list tick_counter:\n${step_output}")
endif()
run_step("cpchsim run" ${PREFIX}/bin/cpchsim run ${MODEL_SOURCE_DIR}/ticks.toml --quiet)
# Ticks at 0, 0.1, ..., 1.0: eleven before the end at 1.05.
if(NOT step_output MATCHES "Ticks[^\n]*11")
  message(FATAL_ERROR "installed cpchsim run of tick_counter:\n${step_output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
