# qf_gui_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# A GoogleTest program whose cases each run in their own process on a private Xvfb display
# (see xvfb-exec.sh). Link qf::webshell_testing for the main-loop deadline helpers.
set(QF_XVFB_EXEC ${CMAKE_CURRENT_LIST_DIR}/xvfb-exec.sh CACHE INTERNAL "")

function(qf_gui_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  qf_warnings(${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${QF_XVFB_EXEC})
  # Each case runs an X server and WebKit's helper processes besides itself.
  set(props TIMEOUT ${ARG_TIMEOUT} LABELS "gui;${ARG_LABELS}" PROCESSORS 2)
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
