if(KOVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KOVA_SANITIZED=1)
endif()
if(KOVA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KOVA_SANITIZED=1)
endif()

# Adds a GoogleTest executable made of every *_test.cpp in `dir`, one CTest entry per test.
function(kova_add_test_dir name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} kova_test_support GTest::gtest GTest::gmock GTest::gtest_main kova_warnings)
  # Debug information doubles the optimised compile of a test file, and most of the build is
  # test files; the product code they test keeps its own. The sanitizer build (unoptimised,
  # where it costs little) keeps it for its reports.
  if(NOT KOVA_SANITIZE)
    target_compile_options(${name} PRIVATE -g0)
  endif()
  # End-to-end and device suites judge real-time audio for gaps, pitch and lost frames: they run
  # alone so that the rest of the parallel run cannot starve them.
  set(realtime "EndToEnd*:*DeviceTest.*")
  gtest_discover_tests(${name} TEST_FILTER "-${realtime}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  gtest_discover_tests(${name} TEST_FILTER "${realtime}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endfunction()

# Adds a Google Benchmark executable made of every *_bench.cpp in `dir`.
function(kova_add_bench_dir name dir)
  if(NOT KOVA_BENCHMARKS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark benchmark::benchmark_main kova_warnings)
endfunction()
