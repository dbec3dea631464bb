# Debian's hardening flags for every target of the normal build, as dpkg-buildflags gives them with
# all hardening features on: fortified memory and string functions, the stack protector, format
# checks, and relocations made read-only and bound at start (relro, bind-now). The build type keeps
# choosing optimization and debug information, so -O and -g are left out, and so are the
# reproducible-build path maps, which would cut the source paths that debuggers and test failures
# show. Nothing is added where dpkg-buildflags is missing (not Debian), nor under a sanitizer or
# the fuzzer, whose runtimes check the plain functions that fortification replaces.
option(STAGE_WALL_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT STAGE_WALL_HARDENING OR NOT DPKG_BUILDFLAGS OR STAGE_WALL_SANITIZE OR STAGE_WALL_FUZZ)
  return()
endif()

# stage_wall_buildflags(<var> <flag>): dpkg-buildflags --get <flag> as a list, without -O and -g.
function(stage_wall_buildflags var flag)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            ${DPKG_BUILDFLAGS} --get ${flag}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g)$")
  set(${var} ${flags} PARENT_SCOPE)
endfunction()

stage_wall_buildflags(hardening_cppflags CPPFLAGS)
stage_wall_buildflags(hardening_cflags CFLAGS)
stage_wall_buildflags(hardening_cxxflags CXXFLAGS)
stage_wall_buildflags(hardening_ldflags LDFLAGS)
# Fortification needs the optimizer (glibc warns in every file without it): not in Debug builds.
set(hardening_fortify ${hardening_cppflags})
list(FILTER hardening_fortify INCLUDE REGEX "^-D_FORTIFY_SOURCE")
list(FILTER hardening_cppflags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
add_compile_options(${hardening_cppflags} "$<$<NOT:$<CONFIG:Debug>>:${hardening_fortify}>"
                    "$<$<COMPILE_LANGUAGE:C>:${hardening_cflags}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${hardening_cxxflags}>")
add_link_options(${hardening_ldflags})
string(REPLACE ";" " " shown
               "${hardening_cppflags};${hardening_fortify};${hardening_cxxflags};${hardening_ldflags}")
message(STATUS "Hardening (dpkg-buildflags): ${shown}")
