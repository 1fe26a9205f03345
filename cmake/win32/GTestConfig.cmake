# GoogleTest for the Windows cross build, compiled from the sources that Debian's libgtest-dev
# installs in /usr/src/googletest: there is no packaged mingw build of it.
if(NOT TARGET GTest::gtest)
  set(KAVREL_GTEST_SOURCE /usr/src/googletest)
  if(NOT EXISTS ${KAVREL_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${KAVREL_GTEST_SOURCE} is missing: install libgtest-dev")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KAVREL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(target gtest gtest_main gmock gmock_main)
    if(TARGET ${target})
      # Its own sources are not ours to warn about.
      target_compile_options(${target} PRIVATE -w)
    endif()
  endforeach()
endif()
set(GTest_FOUND TRUE)
