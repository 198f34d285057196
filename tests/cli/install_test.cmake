# Installs the build into a fresh prefix and runs the installed command there,
# with the build tree's model directory out of reach.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${errors}")
endif()

set(ENV{CPCHSIM_MODEL_PATH} "")
execute_process(COMMAND ${PREFIX}/bin/cpchsim models
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT listing MATCHES "umts_queue_cpch" OR NOT listing MATCHES "${PREFIX}")
  message(FATAL_ERROR "installed cpchsim models: status ${status}\n${listing}\n${errors}")
endif()

# The man pages are made from the help and installed with the command.
foreach(page man1/cpchsim.1 man1/cpchsim-run.1 man1/cpchsim-study.1 man5/cpchsim-scenario.5
    man5/cpchsim-study.5)
  if(NOT EXISTS ${PREFIX}/share/man/${page})
    message(FATAL_ERROR "cmake --install put no ${page} in ${PREFIX}/share/man")
  endif()
endforeach()

execute_process(COMMAND ${PREFIX}/bin/cpchsim run --quiet --duration 1
  RESULT_VARIABLE status OUTPUT_VARIABLE results ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT results MATCHES "Packets generated")
  message(FATAL_ERROR "installed cpchsim run: status ${status}\n${results}\n${errors}")
endif()
file(REMOVE_RECURSE ${PREFIX})
