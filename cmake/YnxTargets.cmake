# Helpers that give every area and test the same shape.

set(YNX_WARNINGS -Wall -Wextra)

# ynx_area(<area> [SOURCES <files>...] [DEPENDS <targets>...])
# Builds the listed sources (without a list: src/<area>/*.cpp) into the static
# library ynx_<area>.
function(ynx_area area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(NOT sources)
    # An area whose first sources have not landed yet still links.
    set(placeholder "${CMAKE_CURRENT_BINARY_DIR}/ynx_${area}_empty.cpp")
    file(WRITE "${placeholder}" "")
    set(sources "${placeholder}")
  endif()
  add_library(ynx_${area} STATIC ${sources})
  target_include_directories(ynx_${area} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(ynx_${area} PRIVATE ${YNX_WARNINGS})
  target_link_libraries(ynx_${area} PUBLIC ${ARG_DEPENDS})
endfunction()

# YNX_TEST_TARGETS_FILE: a file of test target names, one per line, "#"
# starting a comment. When set, only the listed test executables are part of
# "all" and registered with CTest; the others still exist as targets, so an
# area's CMake file may refer to them. The ThreadSanitizer pass of CI
# configures with scripts/tsan-targets.txt and runs exactly those tests.
set(YNX_TEST_TARGETS_FILE "" CACHE FILEPATH "Build and register only the test executables listed in this file")
set(YNX_TEST_ONLY "")
# Sanitizers that slow every test down a lot (ThreadSanitizer) stretch the
# per-test time-outs by this whole factor.
set(YNX_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's time-out")
if(YNX_TEST_TARGETS_FILE)
  file(STRINGS "${YNX_TEST_TARGETS_FILE}" ynx_test_lines)
  foreach(line IN LISTS ynx_test_lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      list(APPEND YNX_TEST_ONLY "${line}")
    endif()
  endforeach()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${YNX_TEST_TARGETS_FILE}")
endif()

# ynx_test(<name> LABELS <label> SOURCES <files>... LIBS <targets>...)
# One GoogleTest executable; every test case runs in its own process.
function(ynx_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  set(listed TRUE)
  if(YNX_TEST_TARGETS_FILE AND NOT name IN_LIST YNX_TEST_ONLY)
    set(listed FALSE)
  endif()
  if(listed)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${YNX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  # gtest_discover_tests drops the escaping of list-valued properties, so a
  # test executable carries exactly one label.
  list(LENGTH ARG_LABELS label_count)
  if(NOT label_count EQUAL 1)
    message(FATAL_ERROR "ynx_test(${name}): give exactly one label")
  endif()
  set(labels "${ARG_LABELS}")
  if(NOT listed)
    return()
  endif()
  math(EXPR timeout "${ARG_TIMEOUT} * ${YNX_TEST_TIMEOUT_SCALE}")
  # CTest starts the costliest tests first. The long waits of the slow and
  # end-to-end tests then overlap the rest of the suite instead of trailing
  # it on a machine with few cores.
  set(cost 0)
  if(labels STREQUAL "slow")
    set(cost 1000)
  elseif(labels STREQUAL "e2e")
    set(cost 100)
  endif()
  # Parameterised tests are named by their tables' name generators alone: a
  # printed parameter may hold addresses that change from run to run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} COST ${cost})
endfunction()
