# Helpers that give every area and test the same shape.

set(YNX_WARNINGS -Wall -Wextra)

# ynx_area(<area> [DEPENDS <targets>...])
# Builds src/<area>/*.cpp into the static library ynx_<area>.
function(ynx_area area)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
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

# ynx_test(<name> LABELS <label> SOURCES <files>... LIBS <targets>...)
# One GoogleTest executable; every test case runs in its own process.
function(ynx_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
