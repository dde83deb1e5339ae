# Programs link with lld when it is installed (scripts/setup.sh installs it): the test
# programs each link most of the engine, and ld takes seconds over each one. mold was as fast,
# but its 1.10 looped forever laying out one of the sanitized test programs.
option(KOVA_LLD "Link with lld when it is installed" ON)
if(KOVA_LLD)
  find_program(KOVA_LLD_PROGRAM ld.lld)
  if(KOVA_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
