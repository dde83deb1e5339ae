# The compile cache. Every clone shares one cache under ~/.cache: the launcher names every file
# of the source and build folders relative to the build folder (the sources through a link in
# it, cmake/ccache_launcher.sh) and the build folder is left out of the hash, so a build folder
# anywhere, of this clone or one in another folder, hits what a build of the same commit
# elsewhere stored. The settings travel in the launcher, so a plain `ninja` in the build
# folder caches the same way.
option(KOVA_CCACHE "Compile through ccache" OFF)
if(DEFINED ENV{KOVA_CCACHE_DIR})
  set(KOVA_CCACHE_DIR "$ENV{KOVA_CCACHE_DIR}")
else()
  set(KOVA_CCACHE_DIR "$ENV{HOME}/.cache/kova/ccache")
endif()
set(KOVA_CCACHE_SIZE "6G" CACHE STRING "The compile cache's size bound")
if(KOVA_CCACHE)
  find_program(KOVA_CCACHE_PROGRAM ccache REQUIRED)
  find_program(KOVA_ENV_PROGRAM env REQUIRED)
  # clang's header is hashed by the sum written beside it (cmake/test_programs.cmake).
  set(pch_checksum "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(pch_checksum CCACHE_PCH_EXTSUM=1)
  endif()
  set(launcher ${KOVA_ENV_PROGRAM}
    CCACHE_DIR=${KOVA_CCACHE_DIR}
    CCACHE_MAXSIZE=${KOVA_CCACHE_SIZE}
    CCACHE_NOHASHDIR=1
    # The test programs' shared precompiled header.
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${pch_checksum}
    ${CMAKE_SOURCE_DIR}/cmake/ccache_launcher.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
    ${KOVA_CCACHE_PROGRAM})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/.kova-source SYMBOLIC)
  # g++ names a header included from a system header (CMake's wrapper of a precompiled header
  # is one) by its real path when that is shorter: the test headers came out as this checkout's
  # absolute paths, the cache's entry for the header checked those files in whichever checkout
  # stored it, and a build with other test headers was handed that checkout's header. Kept by
  # the names the compile reads them through, they are checked in the build's own checkout.
  # Only the compiles that read the wrapper: nothing else includes the tree from a system header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -fno-canonical-system-headers)
    list(APPEND CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -fno-canonical-system-headers)
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
else()
  unset(CMAKE_C_COMPILER_LAUNCHER)
  unset(CMAKE_CXX_COMPILER_LAUNCHER)
endif()
