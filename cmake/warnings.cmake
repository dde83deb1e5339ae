# Warnings on everywhere; project code must build clean.
add_library(kova_warnings INTERFACE)
target_compile_options(kova_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kova_warnings INTERFACE -Wmisleading-indentation -Wduplicated-cond -Wlogical-op)
endif()

# Turns warnings off for the named sources of one target, where GCC reports its own inlined
# standard library code for a path our code never takes (GCC 12 on a short string's move:
# -Warray-bounds, and -Wstringop-overflow once that is off; on a vector's move:
# -Wnull-dereference). Clang reports none of these.
#   kova_gcc_false_positive(<target> WARNINGS <name>... SOURCES <file>...)
function(kova_gcc_false_positive target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "WARNINGS;SOURCES")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET ${target})
    list(TRANSFORM arg_WARNINGS PREPEND -Wno-)
    set_property(SOURCE ${arg_SOURCES} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${arg_WARNINGS})
  endif()
endfunction()
