# Programs link with mold when it is installed (scripts/setup.sh installs it): the test
# programs each link most of the engine, and ld takes seconds over each one.
option(KOVA_MOLD "Link with mold when it is installed" ON)
if(KOVA_MOLD)
  find_program(KOVA_MOLD_PROGRAM mold)
  if(KOVA_MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
    # Its layout loop can come back with any change; every link is bounded (cmake/bounded_link.sh).
    set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/bounded_link.sh)
    set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/bounded_link.sh)
    # mold 1.10 looped forever laying out the relocations made read-only of one sanitized test
    # program; the sanitized tree is only ever run by the tests, so it does without.
    if(KOVA_SANITIZE)
      add_link_options(-Wl,-z,norelro)
    endif()
  endif()
endif()
