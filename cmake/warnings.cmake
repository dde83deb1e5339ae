# Warnings on everywhere; project code must build clean.
add_library(kova_warnings INTERFACE)
target_compile_options(kova_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kova_warnings INTERFACE -Wmisleading-indentation -Wduplicated-cond -Wlogical-op)
endif()
