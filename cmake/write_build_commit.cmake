# Writes OUTPUT, a C++ file defining cpchsim::run_output::build_commit(), with the
# commit SOURCE_DIR is checked out at ("-dirty" when it has changes not yet
# committed; "unknown" outside a git checkout). Run at every build, so stored
# runs name the commit that was built, not the one of the last configure;
# OUTPUT is rewritten only when the text changes.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT commit)
  set(commit unknown)
else()
  execute_process(COMMAND git diff-index --quiet HEAD --
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE dirty ERROR_QUIET)
  if(NOT dirty EQUAL 0)
    string(APPEND commit -dirty)
  endif()
endif()
set(text "// Written at build time by cmake/write_build_commit.cmake.\n#include <cpchsim/run_output/build_info.hpp>\n\nnamespace cpchsim::run_output {\nstd::string_view build_commit() { return \"${commit}\"; }\n}  // namespace cpchsim::run_output\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
