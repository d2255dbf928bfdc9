# Shared target helpers: our own targets build with warnings as errors; outside
# headers come in through imported targets and stay system headers.

find_package(PkgConfig REQUIRED)

set(QF_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Werror)
# g++ 12 at -O3 reports std::string appends as overlapping copies (a known false alarm).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QF_WARNINGS -Wno-restrict)
endif()

function(qf_warnings target)
  target_compile_options(${target} PRIVATE ${QF_WARNINGS})
endfunction()

# qf_library(<name> [DEPS ...] [PRIVATE_DEPS ...])
# Builds libs/<name> as qf_<name> with alias qf::<name> from src/*.cpp.
function(qf_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(qf_${name} STATIC ${srcs})
  add_library(qf::${name} ALIAS qf_${name})
  target_include_directories(qf_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(qf_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qf_warnings(qf_${name})
endfunction()

# qf_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# One GoogleTest program; every test case becomes its own CTest test.
function(qf_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  qf_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
