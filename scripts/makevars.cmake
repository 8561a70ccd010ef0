# The source lists of src/Makevars, the one build list, for the native tests
# and the benchmarks: they build what the package builds, with no list of
# their own to fall behind it.
#
# makevars_sources(<out> <NAME>...) sets <out> to the .cpp files (full
# paths under TALVENOR_SRC) of the objects the Makevars variables <NAME>...
# list. A name Makevars does not define, or that lists no object, stops the
# configuration.
function(makevars_sources out)
  set(makevars ${TALVENOR_SRC}/Makevars)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${makevars})
  file(STRINGS ${makevars} lines)
  # Continued lines joined: a backslash at a line's end.
  string(REPLACE ";" "\n" text "${lines}")
  string(REGEX REPLACE "\\\\\n" " " text "${text}")
  set(sources)
  foreach(name IN LISTS ARGN)
    if(NOT text MATCHES "(^|\n)${name}[ \t]*=([^\n]*)")
      message(FATAL_ERROR "src/Makevars defines no ${name}")
    endif()
    string(REGEX MATCHALL "[^ \t]+\\.o" objects "${CMAKE_MATCH_2}")
    if(NOT objects)
      message(FATAL_ERROR "src/Makevars's ${name} lists no object")
    endif()
    foreach(object IN LISTS objects)
      string(REGEX REPLACE "\\.o$" ".cpp" source "${object}")
      list(APPEND sources ${TALVENOR_SRC}/${source})
    endforeach()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
