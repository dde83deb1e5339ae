# libFuzzer targets (clang). Every component keeps its targets in a `fuzz` folder of its own,
# with a corpus per target in `fuzz/corpus/<name without _fuzz>`. They build in one of two
# trees:
# - KOVA_FUZZERS: beside the tests in the AddressSanitizer and UndefinedBehaviorSanitizer
#   tree, linking that tree's JUCE and platform layer, so neither compiles twice;
# - KOVA_FUZZ: a tree of the fuzz targets alone, with a JUCE core and a platform layer of
#   their own.
# Either way the code under test compiles with the fuzzer's coverage instrumentation, straight
# into each target or, where several targets test the same sources, once into a fuzz library
# they share; only the fuzz programs link libFuzzer itself.
set(KOVA_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(kova_fuzz_no_link -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)

if(KOVA_FUZZERS)
  add_library(kova_fuzz_juce INTERFACE)
  target_link_libraries(kova_fuzz_juce INTERFACE kova_juce)
  add_library(kova_fuzz_platform INTERFACE)
  target_link_libraries(kova_fuzz_platform INTERFACE kova_platform)
else()
  find_package(JUCE CONFIG REQUIRED)
  # JUCE's core and cryptography modules, and the graphics module the web view's options need
  # for their colour.
  add_library(kova_fuzz_juce STATIC)
  target_link_libraries(kova_fuzz_juce PRIVATE juce::juce_core juce::juce_cryptography juce::juce_events juce::juce_graphics
    PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
  target_compile_definitions(kova_fuzz_juce PUBLIC JUCE_USE_CURL=0 JUCE_STANDALONE_APPLICATION=0
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 JUCE_MODULE_AVAILABLE_juce_core=1 JUCE_MODULE_AVAILABLE_juce_cryptography=1
    JUCE_MODULE_AVAILABLE_juce_events=1 JUCE_MODULE_AVAILABLE_juce_graphics=1)
  target_include_directories(kova_fuzz_juce SYSTEM INTERFACE $<TARGET_PROPERTY:kova_fuzz_juce,INCLUDE_DIRECTORIES>)
  # JUCE's JSON reader multiplies past 64 bits on integers of 20 digits and more (the value
  # wraps); the fuzzers judge this project's code, which range-checks what it reads.
  target_compile_options(kova_fuzz_juce PRIVATE -w ${kova_fuzz_no_link} -fno-sanitize=signed-integer-overflow)

  # The persistence readers need the platform layer (SHA-256, text conversion, last error).
  find_package(Threads REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(PNG REQUIRED)
  file(GLOB_RECURSE kova_fuzz_platform_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/src/linux/*.cpp)
  add_library(kova_fuzz_platform STATIC ${kova_fuzz_platform_sources})
  target_include_directories(kova_fuzz_platform PUBLIC ${CMAKE_SOURCE_DIR}/platform/include
    PRIVATE ${CMAKE_SOURCE_DIR}/platform/src/linux)
  target_compile_options(kova_fuzz_platform PRIVATE ${kova_fuzz_no_link})
  target_link_libraries(kova_fuzz_platform PUBLIC Threads::Threads ${CMAKE_DL_LIBS} OpenSSL::Crypto PNG::PNG)
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(kova_fuzz_platform PRIVATE nlohmann_json::nlohmann_json)
  # Its name lookups fold case through ICU, as the tree's platform layer does.
  find_package(ICU REQUIRED COMPONENTS uc)
  target_link_libraries(kova_fuzz_platform PRIVATE ICU::uc)
endif()

# The JSON door, which every reader of outside JSON goes through, with the fuzzer's coverage;
# its JUCE values for the fuzzers that link JUCE.
add_library(kova_fuzz_json_door STATIC ${CMAKE_SOURCE_DIR}/common/json/json_door.cpp)
target_include_directories(kova_fuzz_json_door PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/include)
target_compile_options(kova_fuzz_json_door PRIVATE ${kova_fuzz_no_link})
add_library(kova_fuzz_json_var STATIC ${CMAKE_SOURCE_DIR}/common/json/json_door_var.cpp)
target_compile_options(kova_fuzz_json_var PRIVATE ${kova_fuzz_no_link})
target_link_libraries(kova_fuzz_json_var PUBLIC kova_fuzz_json_door kova_fuzz_juce)

# kova_fuzz_library(<name> <sources>... [LIBRARIES <library>...]): product sources several
# fuzzers test, compiled once exactly as each fuzzer would compile them (same instrumentation,
# optimisation, warnings, include folders and definitions), so a shared file's coverage is the
# same whichever program links it. A fuzzer that would compile one of them differently keeps
# it in its own sources.
function(kova_fuzz_library name)
  cmake_parse_arguments(PARSE_ARGV 1 fuzz "" "" "LIBRARIES")
  add_library(${name} STATIC ${fuzz_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/include)
  target_compile_options(${name} PRIVATE ${kova_fuzz_no_link} -fno-sanitize-recover=undefined -O1 -Wall -Wextra
    -Wconversion -Wsign-conversion)
  # Position-independent as the programs' own objects are (-fPIE), not as a library's (-fPIC).
  if(CMAKE_POSITION_INDEPENDENT_CODE)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  target_link_libraries(${name} PUBLIC ${fuzz_LIBRARIES} kova_fuzz_json_door)
  if("kova_fuzz_juce" IN_LIST fuzz_LIBRARIES)
    target_link_libraries(${name} PUBLIC kova_fuzz_json_var)
  endif()
  set_property(GLOBAL APPEND PROPERTY KOVA_FUZZ_LIBRARIES ${name})
endfunction()

# The engine's compact JSON reader and writer, which the engine's, the routing catalogue's and
# the hosting folder's fuzzers test.
kova_fuzz_library(kova_fuzz_compact_json ${CMAKE_SOURCE_DIR}/common/json/compact_json_reader.cpp
  ${CMAKE_SOURCE_DIR}/common/json/compact_json_writer.cpp)

# The client's strict JSON grammar, its canonical form and the body digest, which the service,
# telemetry and update-file fuzzers test; the texts are made as the product makes them.
kova_fuzz_library(kova_fuzz_transport_json ${CMAKE_SOURCE_DIR}/app/services/transport/strict_json.cpp
  ${CMAKE_SOURCE_DIR}/app/services/transport/canonical_json.cpp ${CMAKE_SOURCE_DIR}/app/services/transport/body_digest.cpp
  LIBRARIES kova_fuzz_juce kova_fuzz_platform)
target_include_directories(kova_fuzz_transport_json PRIVATE ${CMAKE_SOURCE_DIR}/platform/juce8/include)

# kova_fuzzer(<name> <sources>... [LIBRARIES <library>...]): one libFuzzer program.
function(kova_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 fuzz "" "" "LIBRARIES")
  add_executable(${name} ${fuzz_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/include)
  # Optimised a little whatever the tree's type: a fuzzer's worth is its executions per second.
  target_compile_options(${name} PRIVATE ${KOVA_FUZZ_FLAGS} -O1 -Wall -Wextra -Wconversion -Wsign-conversion)
  target_link_options(${name} PRIVATE ${KOVA_FUZZ_FLAGS})
  target_link_libraries(${name} PRIVATE ${fuzz_LIBRARIES} kova_fuzz_json_door)
  if("kova_fuzz_juce" IN_LIST fuzz_LIBRARIES)
    target_link_libraries(${name} PRIVATE kova_fuzz_json_var)
  endif()
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  set_property(GLOBAL APPEND PROPERTY KOVA_FUZZ_LIST "$<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${corpus}")
  set_property(GLOBAL APPEND PROPERTY KOVA_FUZZ_PROGRAMS ${name})
endfunction()

# Adds every component's fuzz folder, in a stable order.
function(kova_add_fuzz_folders)
  set(fuzz_lists "")
  foreach(top IN ITEMS common engine app updater devnode steam_setup steam_bridge sim platform)
    file(GLOB_RECURSE lists LIST_DIRECTORIES false RELATIVE ${CMAKE_SOURCE_DIR}
      CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${top}/*CMakeLists.txt)
    list(FILTER lists INCLUDE REGEX "/fuzz/CMakeLists.txt$")
    list(APPEND fuzz_lists ${lists})
  endforeach()
  list(SORT fuzz_lists)
  foreach(list IN LISTS fuzz_lists)
    get_filename_component(dir ${list} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
  # `kova_fuzzers` builds them all; kova_fuzzers.txt lists each program with its corpus
  # folder, one "<program> <corpus>" line each, for the runner.
  get_property(programs GLOBAL PROPERTY KOVA_FUZZ_PROGRAMS)
  get_property(entries GLOBAL PROPERTY KOVA_FUZZ_LIST)
  add_custom_target(kova_fuzzers)
  if(programs)
    add_dependencies(kova_fuzzers ${programs})
  endif()
  list(JOIN entries "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/kova_fuzzers.txt CONTENT "${text}\n")
endfunction()
