# Include hygiene: there are no global include directories. Every target names its own, and links
# every target whose headers it includes; cmake/check_includes.py (the CTest test build.includes)
# fails the suite when a source includes a header of a target that it does not link, or when a link
# runs against the layers of the architecture.

# stage_wall_library(<name> <sources...>): a component library. Its headers are included rooted at
# the repository ("internal/models/day.h"), so the repository root is its public include directory.
function(stage_wall_library name)
  add_library(${name} ${ARGN})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
endfunction()

# stage_wall_program(<name>): gives an executable (test, benchmark, harness) the repository root for
# the headers beside its own sources; what it includes from components comes with what it links.
function(stage_wall_program name)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# stage_wall_test(<name> SOURCES <files...> LIBS <targets...>): a GoogleTest binary whose cases
# CTest discovers one by one.
function(stage_wall_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  stage_wall_program(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
endfunction()

# stage_wall_fuzz(<name> SOURCES <files...> LIBS <targets...> CORPUS <seed dir> MAX_LEN <n>): a
# libFuzzer target, built only with STAGE_WALL_FUZZ=ON under clang, and the CTest test
# <name>_smoke, which proves it builds and starts: 5 s on the seeds, new inputs kept in the build
# tree, never among the seeds.
function(stage_wall_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT STAGE_WALL_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  stage_wall_program(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_test(NAME ${name}_smoke
    COMMAND ${name} -max_total_time=5 -max_len=${ARG_MAX_LEN} -create_missing_dirs=1
            ${CMAKE_CURRENT_BINARY_DIR}/fuzz_work ${ARG_CORPUS})
endfunction()

# stage_wall_bench(<name> SOURCES <files...> LIBS <targets...>): a Google Benchmark program.
function(stage_wall_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT STAGE_WALL_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  stage_wall_program(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
