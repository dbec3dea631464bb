# Writes what cmake/check_includes.py needs to know of the build graph into
# ${CMAKE_BINARY_DIR}/targets.txt, one line per target property: "<target>\t<property>\t<value>",
# list values ';'-separated. Include it last, once every target exists.

function(stage_wall_collect_targets dir out_var)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    stage_wall_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

stage_wall_collect_targets(${PROJECT_SOURCE_DIR} stage_wall_all_targets)
set(stage_wall_target_lines "")
foreach(target IN LISTS stage_wall_all_targets)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "UTILITY")
    continue()
  endif()
  foreach(property TYPE SOURCE_DIR BINARY_DIR SOURCES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES
                   INCLUDE_DIRECTORIES)
    get_target_property(value ${target} ${property})
    if(value)
      string(APPEND stage_wall_target_lines "${target}\t${property}\t${value}\n")
    endif()
  endforeach()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/targets.txt "${stage_wall_target_lines}")

add_test(NAME build.includes
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_includes.py
                 ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/targets.txt)
add_test(NAME build.includes_checker
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_includes_test.py)
