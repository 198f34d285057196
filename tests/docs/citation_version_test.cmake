# CITATION.cff names the release the build is: its version is the project's.
file(STRINGS ${CITATION} version_line REGEX "^version:")
if(NOT version_line STREQUAL "version: ${VERSION}")
  message(FATAL_ERROR "${CITATION} says \"${version_line}\", the project is ${VERSION}: "
                      "give CITATION.cff the version of project() in CMakeLists.txt")
endif()
