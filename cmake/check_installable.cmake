# Run by `cmake --install` before anything is copied: every file the install
# copies must have been built, so that an install is whole or not begun.
# CPCHSIM_INSTALL_PARTS: the files, a list.
set(missing)
foreach(part IN LISTS CPCHSIM_INSTALL_PARTS)
  if(NOT EXISTS "${part}")
    list(APPEND missing "${part}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing_lines)
  message(FATAL_ERROR "cmake --install: the build lacks\n  ${missing_lines}\n"
    "Build everything it installs first (make run or make does; or cmake --build BUILD_DIR); "
    "nothing was installed.")
endif()
