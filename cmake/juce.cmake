# JUCE (Debian's 7.0.5) for hosting VST3 plug-ins on the engine's message thread and for the desktop
# application's engine client (SHA-256 names its icon cache files). The modules
# are compiled once per build tree into one static library, kova_juce; only the few targets
# that include JUCE headers link it. Nothing here talks to the network or shows web pages.
find_package(JUCE CONFIG REQUIRED)

if(NOT TARGET kova_juce)
  set(kova_juce_modules
    juce_core juce_events juce_data_structures juce_cryptography juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_processors)
  add_library(kova_juce STATIC)
  # Without JUCE's recommended flags: in a Debug tree they append -g -O0 to every target that
  # links JUCE, overriding the tree's own optimisation and debug-information choice.
  target_link_libraries(kova_juce PRIVATE ${kova_juce_modules})
  list(TRANSFORM kova_juce_modules PREPEND "JUCE_MODULE_AVAILABLE_" OUTPUT_VARIABLE kova_juce_available)
  list(TRANSFORM kova_juce_available APPEND "=1")
  target_compile_definitions(kova_juce PUBLIC
    JUCE_PLUGINHOST_VST3=1 JUCE_PLUGINHOST_LV2=0 JUCE_PLUGINHOST_LADSPA=0
    JUCE_USE_CURL=0 JUCE_WEB_BROWSER=0 JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_REPORT_APP_USAGE=0
    JUCE_STANDALONE_APPLICATION=0 JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 ${kova_juce_available})
  # JUCE's modules define _DEBUG in a Debug tree, and on Linux that alone turns JUCE_DEBUG on,
  # which changes class layouts: every user of the headers must see the same.
  target_compile_definitions(kova_juce PUBLIC $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>)
  # A debug JUCE prints its version when a program starts; the engine's own output comes first.
  target_compile_definitions(kova_juce PRIVATE JUCE_DISABLE_JUCE_VERSION_PRINTING=1)
  # SYSTEM: project code that includes JUCE headers keeps its own warnings clean.
  target_include_directories(kova_juce SYSTEM INTERFACE $<TARGET_PROPERTY:kova_juce,INCLUDE_DIRECTORIES>)
  target_compile_options(kova_juce PRIVATE -w)
  # Line tables are enough for a backtrace through JUCE; its full debug information costs
  # two fifths of its compile time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kova_juce PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  # The sanitizers judge this project's code: JUCE's module files compile uninstrumented (half
  # their compile time). Its inline code in the project's files stays checked, and the runtime's
  # interceptors still check what it hands the C library. (Instrumented, its calls through
  # plug-ins' COM-style interfaces and module factory pointers tripped the dynamic-type checks,
  # and its JSON reader's wrapping multiply the overflow check.)
  if(KOVA_SANITIZE)
    target_compile_options(kova_juce PRIVATE -fno-sanitize=address,undefined)
  endif()
  # Debian's JUCE uses the system image libraries; a plain library links them itself.
  target_link_libraries(kova_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()
