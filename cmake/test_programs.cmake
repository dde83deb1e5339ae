# The one place that adds test and benchmark programs. Test files are most of the build, so
# they compile lean: one precompiled header per build tree for what nearly every test file
# includes, and unity batches of a program's test files. Product libraries compile in unity
# batches too (further down).

option(KOVA_UNITY "Compile each test and benchmark program's files in unity batches" ON)
set(KOVA_UNITY_BATCH 8 CACHE STRING "Test files per unity batch")
option(KOVA_PCH "Precompile the headers that every test file includes" ON)

# Test code mostly waits on what it drives, and the product code it tests keeps its own
# settings: test files compile unoptimised and, outside the sanitizer build (which keeps its line
# tables for its reports), without debug information. Optimising is a fifth of a test file's
# compile with g++ and two thirds instrumented with clang. The shared precompiled header must be
# built with the same setting. The few test files whose own code computes at length are
# optimised (kova_optimised_test_files).
if(KOVA_SANITIZE)
  set(KOVA_TEST_DEBUG_OPTIONS -O0)
elseif(KOVA_TSAN)
  # Under ThreadSanitizer every memory access of unoptimised code is checked, and its suites
  # hammer shared state from the test code itself.
  set(KOVA_TEST_DEBUG_OPTIONS -g0 -O1)
else()
  set(KOVA_TEST_DEBUG_OPTIONS -g0 -O0)
endif()

# GoogleTest, GoogleMock, the standard headers test files use most, and the project's
# test-support headers (tests/support/common_test_headers.h); compiled once and reused by every
# test program of the tree, or included in each test file where the tree has no precompiled
# header.
if(KOVA_PCH)
  # A program, so that it compiles with the test programs' code-model flags (-fPIE). Written
  # only when its text changes, so that a configure of a built tree rebuilds nothing.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kova_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(kova_test_pch ${CMAKE_BINARY_DIR}/kova_test_pch.cpp)
  target_link_libraries(kova_test_pch PRIVATE GTest::gtest GTest::gmock kova_warnings)
  target_include_directories(kova_test_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(kova_test_pch PRIVATE ${KOVA_TEST_DEBUG_OPTIONS})
  target_precompile_headers(kova_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/common_test_headers.h")
  # clang writes into the header the absolute path of every file it read, so no two clones build
  # the same bytes, and CMake hands it to each test file behind -Xclang by absolute paths the
  # cache cannot make relative: every test file of a fresh clone missed the cache. Here each test
  # file takes the header by -include-pch alone, which the cache makes relative, and the cache
  # hashes a sum of what the header was built from (cmake/pch_checksum.sh, ccache's
  # pch_external_checksum) in place of its bytes. The header's own compile still misses in a new
  # folder (its wrapper names the header by absolute path), so no clone is handed a header that
  # points into another. No timestamps, so a clone at the same path can take it from the cache.
  # Cold, a small clang test batch compiles in half the time with the header (README, CI).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH ${CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH} -Xclang -fno-pch-timestamp)
    set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE>)
    if(KOVA_CCACHE)
      set_target_properties(kova_test_pch PROPERTIES CXX_COMPILER_LAUNCHER
        "${CMAKE_SOURCE_DIR}/cmake/pch_checksum.sh;${CMAKE_SOURCE_DIR};${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_LAUNCHER}")
    endif()
  endif()
endif()

# kova_optimised_test_files(<file>...): test files of the calling folder whose own code computes
# at length (reads whole pages with expressions, steps an hour of clocks, builds thousands of
# values), several times slower unoptimised; they compile at -O1, without the unoptimised shared
# header (the common headers included instead) and out of the unity batches.
# A template both optimised and unoptimised files of a program instantiate may link as either
# copy: where the computing code is such a template (the C++ library's expressions), every test
# file of the program is named.
function(kova_optimised_test_files)
  set_property(SOURCE ${ARGN} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -O1 -include ${CMAKE_SOURCE_DIR}/tests/support/common_test_headers.h)
endfunction()

# Tests that take five seconds or more (kill-and-restart loops, hostile clients, time-outs).
set(KOVA_LONG_TESTS_LIST
  "Groups/SessionProcessKills.KilledWhileSaving*"
  "PrivatePackageTest.TheEntryLimit*"
  "PrivatePackageTest.TheSizeLimitIsForTheWholeTree"
  "EveryPoint/ApplyCrashSweep.*"
  "EveryPoint/DriverCrashSweep.*"
  "EveryPoint/RunOnceRecoverySweep.*"
  "Table/ApplyEdgeCases.*"
  "InstallerRecoveryTest.*"
  "MaintenanceCommandsTest.*"
  "EveryStep/SetupCrashSweep.*"
  "SetupBackupTest.Retirement"
  "SetupRestartLoop.*"
  "ApplyGoldenPath.*"
  "Table/ApplyDriverOnly.*"
  "ApplyBrokerTest.*"
  "Table/ApplyBrokerRefusals.*"
  "BridgeLoader.Refusals"
  "Rows/DriverSetupOutcome.*"
  "BridgeLoader.AnAllocationFailingAtAnyStepUnwindsTheLoad"
  "EndToEndCableChangeTest.*"
  "Helpers/StoreScript.*/RealHelper"
  "EveryPoint/HelperKills.*"
  "EveryPoint/DriverHelperKills.*"
  "HostedVst3Process.APluginThatHangs*"
  "RunningPipeTest.HostileClients*"
  "RunningPipeTest.AMeterClientThatStopsReading*"
  "CaptureSourceTest.OpenAndStopTimeOuts*"
  "CaptureSourceTest.ReopenBacksOff*"
  "BackgroundRun.AnExtraCopyGivesUp*"
  "RestoreChainCrash.*"
  "ChainCommandsPipeTest.AHundredSlots*"
  "OutputSinkNodeTest.DriftServo*"
  "EnginePipe.ASecondOwnerCannotTakeThePipeName"
  "SessionRouterTest.StopAbandons*"
  "StreamingProcess.AfterPlayback*"
  "LongRecordingProcess.*"
  "JuceHostTest.ALongHop*"
  "EngineClientLongTest.*"
  "MeterStreamLongTest.*"
  "*MeterPacingNumbers.*"
  "InstallTrust.MoreThanTwoHundredThousandEntriesAreUntrusted"
  "UpdateServiceProcess.FaultsCut*"
  "RoutingProcess.AClearAfterAKill*"
  "MainWindowFlow.AFrameLoadingAnotherDocument*"
  "RelaunchTest.RoutesOverSessionLayouts"
  "WinHttpTest.EachPhaseFailsWithItsNumber"
  "FileSwaps.EdgeCasesOverRealTrees"
  "PackageExtract.TwentyThousandEntriesAreAccepted"
  "SignatureGateTest.EveryFixtureGetsItsDecisionAndLines"
  "PackageCheck.RefusedPackagesAndTheirLines"
  "CrashConsistencyTest.*"
  "Labels/CrashPoint.*"
  "DriverHangTest.ARunThatDoesNotEndOnItsOwn*"
  "DriverComponentTest.EachOutcome*"
  "CloudQuitFlow.APageThatNeverAnswers*"
  "InstallProgram.RefusalsAndFailures*"
  "InstallProgram.ADeferredSwitch*"
  "InstallFlow.TheHelpersAnswersDecideTheOutcome"
  "InstallFlow.OneFaultPerStep*"
  "UpdateLoop.*"
  "UpdateFlow.*"
  "DriverRestartProcess.AReopenWhoseStopHangs*"
  "DriverRestartProcess.ADriverAwayForLonger*"
  "SetupPairs.*"
  "Pages/DocCommands.*"
)
string(JOIN ":" KOVA_LONG_TESTS ${KOVA_LONG_TESTS_LIST})

# No test runs past two minutes on a loaded two-core machine, so a hang costs two minutes; the
# sanitized trees run unoptimised and instrumented, several times slower (the 200001-entry
# trust walk takes four minutes there on two cores).
if(KOVA_SANITIZE OR KOVA_TSAN)
  set(KOVA_TEST_TIMEOUT 600)
else()
  set(KOVA_TEST_TIMEOUT 120)
endif()

# Adds a GoogleTest executable made of every *_test.cpp in `dir`, one CTest entry per test.
# A test file that cannot share a unity batch sets SKIP_UNITY_BUILD_INCLUSION (a program that
# cannot be batched at all, UNITY_BUILD OFF) beside a comment that says why.
function(kova_add_test_dir name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  # Every test program, for the `kova_check` target that builds what the tests run.
  set_property(GLOBAL APPEND PROPERTY KOVA_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${ARGN} kova_test_support GTest::gtest GTest::gmock GTest::gtest_main kova_warnings)
  target_compile_options(${name} PRIVATE ${KOVA_TEST_DEBUG_OPTIONS})
  if(KOVA_PCH)
    target_precompile_headers(${name} REUSE_FROM kova_test_pch)
  else()
    target_compile_options(${name} PRIVATE "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/common_test_headers.h")
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KOVA_UNITY} UNITY_BUILD_BATCH_SIZE ${KOVA_UNITY_BATCH})
  # End-to-end and device suites, and the recorded tone-change suites of the pipe's tests, judge
  # real-time audio for gaps, pitch and lost frames: they
  # carry the label "realtime:<program>", which scripts/run_tests.sh runs apart from the rest so that the
  # parallel run cannot starve them; so do the two that host every zam plug-in in turn, whose
  # creation the host bounds in time (on a starved machine ZamVerb alone passes the bound).
  # The longest of the others start first, so that none of them is left running on its own at
  # the end.
  set(realtime "EndToEnd*:*/EndToEnd*:ToneChangeTest.*:SourceChangeTest.*:*PausedStreamTest.*:*StreamEndChangeTest.*:*NodeDeviceTest.*:LongRecordingProcess.*:DriverRestartProcess.*:HostedVst3Process.*:MidiReplugProcess.*:MidiKeyboardProcess.*:EditorWindowsTest.EveryZam*:RealVst3PluginsTest.*")
  # Each test carries its program's name as its label (the real-time ones "realtime:<program>"),
  # so that a run can take the tests of some programs only (CI's share, scripts/run_tests.sh).
  gtest_discover_tests(${name} TEST_FILTER "-${realtime}:${KOVA_LONG_TESTS}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KOVA_TEST_TIMEOUT} LABELS ${name})
  # Each counts as two of the run's slots: started together at its head, so many long worlds
  # (kill sweeps, package builds) would crowd a sanitized run past their scaled deadlines.
  gtest_discover_tests(${name} TEST_FILTER "${KOVA_LONG_TESTS}-${realtime}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KOVA_TEST_TIMEOUT} COST 1000 PROCESSORS 2 LABELS ${name})
  # Real-time suites that judge only pitch and gaps share the machine two at a time, even on
  # two cores: gaps count only where the stall watch saw the machine keep real time, and paired
  # on two loaded cores they failed no more often than alone. Those that judge time itself run
  # alone (RUN_SERIAL): the streaming meters against the wall clock, and the two whose plug-in
  # creation the host bounds. So do the soak, whose ten cables under churn starve a neighbour,
  # and the replugged keyboard, whose held note sank below its level when paired. The 75 s take
  # starts first.
  set(realtime_alone "EndToEndStreamingMetersTest.*:EditorWindowsTest.EveryZam*:RealVst3PluginsTest.*:EndToEndSoakTest.*:MidiReplugProcess.*")
  set(realtime_long "LongRecordingProcess.*")
  # Named like the end-to-end suites but judging no audio (replies, their order, a status
  # answered while a claim waits out its retries): they run with the rest.
  set(realtime_quiet "EndToEndPipeCommandsTest.StatusAnswersWhileAClaimHoldsTheDispatchLock:EndToEndPipeCommandsTest.*RefuseInTheirOrder:EndToEndPipeCommandsTest.SessionSnapshotThatCannotBeSavedIsRefused:EndToEndPipeCommandsTest.ControlSurfaceEventsArriveOverThePipeInDrainsOf512:EndToEndPipeCommandsTest.GraphFailuresComeBackAsReconcileReplies")
  gtest_discover_tests(${name} TEST_FILTER "${realtime_quiet}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KOVA_TEST_TIMEOUT} LABELS ${name})
  # A restarted driver's hung stop waits out the product's minute-long watchdog and judges only
  # the engine's end, its code and its lines: it sleeps through that minute in the parallel run,
  # started at its head.
  set(realtime_quiet_long "DriverRestartProcess.AReopenWhoseStopHangs*")
  gtest_discover_tests(${name} TEST_FILTER "${realtime_quiet_long}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KOVA_TEST_TIMEOUT} COST 1000 LABELS ${name})
  gtest_discover_tests(${name} TEST_FILTER "${realtime}-${realtime_long}:${realtime_alone}:${realtime_quiet}:${realtime_quiet_long}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KOVA_TEST_TIMEOUT} LABELS realtime:${name})
  gtest_discover_tests(${name} TEST_FILTER "${realtime_long}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KOVA_TEST_TIMEOUT} LABELS realtime:${name} COST 1000)
  gtest_discover_tests(${name} TEST_FILTER "${realtime_alone}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KOVA_TEST_TIMEOUT} LABELS realtime:${name} RUN_SERIAL TRUE)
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
  # The main ends what the benchmarks left to the end of the run (tests/support/bench_main).
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark kova_bench_main kova_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # Benchmark loops are measured: they keep the tree's optimisation.
  if(NOT KOVA_SANITIZE)
    target_compile_options(${name} PRIVATE -g0)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KOVA_UNITY} UNITY_BUILD_BATCH_SIZE ${KOVA_UNITY_BATCH})
  # One short pass of every case in each test run (label "benchmark"), its figures unread: a
  # benchmark that crashes, reports an error or leaves a process running fails the run.
  add_test(NAME ${name} COMMAND kova_bench_pass $<TARGET_FILE:${name}> --benchmark_min_time=0.001)
  # Passes take up to a minute and a half on two cores: started after the long tests, not in
  # the order of their numbers, which ran the last folders' passes at the end of a run with
  # no recorded costs, nearly alone.
  set_tests_properties(${name} PROPERTIES LABELS "benchmark;${name}" ENVIRONMENT KOVA_BENCH_SHORT=1
                       FAIL_REGULAR_EXPRESSION "ERROR OCCURRED" TIMEOUT ${KOVA_TEST_TIMEOUT} COST 500)
endfunction()

# Heavy third-party code (JUCE modules, web view glue) is compiled once per build tree into one
# static library that programs link, never compiled into each program.

# `kova_check`: every test program of the tree and every program the tests may start (the
# stand-ins under sim/, both engines, the application and the web view host), and nothing
# else: no benchmarks and no tools that only people run. Called once every folder has been
# added.
function(kova_collect_programs dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kova_collect_programs(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(kova_add_check_target)
  get_property(programs GLOBAL PROPERTY KOVA_TEST_PROGRAMS)
  kova_collect_programs(${CMAKE_SOURCE_DIR}/sim started)
  # `kova_started`: the programs the tests may start alone, for a build of some test programs.
  add_custom_target(kova_started)
  add_dependencies(kova_started ${started} kova_engine_product kova_engine_dev kova_app kova_webview_host)
  add_custom_target(kova_check)
  add_dependencies(kova_check ${programs} kova_started)
  # The test programs by name, one a line, for CI to build and run a share of them.
  list(JOIN programs "\n" lines)
  file(WRITE ${CMAKE_BINARY_DIR}/kova_test_programs.txt "${lines}\n")
endfunction()

# Product libraries compile in unity batches too: most of a product file's compile is the
# headers it shares with its neighbours. A file whose text would reach into the files batched
# after it compiles alone: one that includes a C interface of macros (X11, GTK, GLib, WebKit,
# ALSA, OpenSSL, curl) or opens a namespace for the rest of the file with a using-directive, and
# one that declares functions the program picks at link time (the updater's test hooks, the
# device-node helper's bodies, the store setup's flows): batched, it would make every program
# that links any file of its batch pick them. Files with compile definitions of their own are
# left alone by CMake itself.
option(KOVA_UNITY_PRODUCT "Compile product libraries in unity batches" ON)
set(KOVA_UNITY_PRODUCT_BATCH 16 CACHE STRING "Product files per unity batch")
function(kova_unity_product_target target alone)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|c)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    if(NOT EXISTS ${path})
      continue()
    endif()
    file(READ ${path} text)
    if(path IN_LIST alone OR text MATCHES "#include <(X11|gtk|gdk|glib|gio|webkit|JavaScriptCore|alsa|pulse|openssl|curl|zip)/"
       OR text MATCHES "INCLUDE_XHEADERS"
       OR text MATCHES "(^|\n)using namespace "
       OR text MATCHES "#include \"(updater/frame/test_hooks|devnode/command_bodies|steam_setup/setup_main)\\.h\"")
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KOVA_UNITY_PRODUCT_BATCH})
endfunction()
# A file a fuzzer or a fuzz library compiles straight in compiles alone too: a fuzzer that also
# links the file's library would get the file twice from a batch.
function(kova_fuzzer_sources out)
  get_property(programs GLOBAL PROPERTY KOVA_FUZZ_PROGRAMS)
  get_property(libraries GLOBAL PROPERTY KOVA_FUZZ_LIBRARIES)
  list(APPEND programs ${libraries})
  set(paths "")
  foreach(program IN LISTS programs)
    get_target_property(sources ${program} SOURCES)
    get_target_property(source_dir ${program} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      list(APPEND paths ${path})
    endforeach()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
function(kova_unity_product_libraries dir)
  if(NOT DEFINED kova_alone)
    kova_fuzzer_sources(kova_alone)
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_property(decided TARGET ${target} PROPERTY UNITY_BUILD SET)
    # Test programs and their libraries are batched already, a library that cannot be says so
    # beside its UNITY_BUILD OFF, and JUCE's module files are each a unity file of their own.
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$" AND NOT decided AND NOT target MATCHES "juce")
      kova_unity_product_target(${target} "${kova_alone}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kova_unity_product_libraries(${sub})
  endforeach()
endfunction()
