# The build's settings, one place for every part that needs them: the generated header
# kova/build_settings.h (app/build_settings), the update helper and the test PKI. The Linux test
# build's values reach the stand-in world: both hosts are served by sim/update_service.
set(KOVA_SERVICE_BASE_URL "https://updates.kova-test.example" CACHE STRING "Base URL of the update and telemetry service")
set(KOVA_RELEASE_HOST "release.kova-test.example" CACHE STRING "Host of the release authority")
set(KOVA_COHORT_DIGEST "5f1d2c8e9a7b6d4c3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d" CACHE STRING
  "The build's cohort digest (64 lower-case hexadecimal digits)")
set(KOVA_BUILD_CHANNEL "stable" CACHE STRING "The build channel (stable or beta)")
set(KOVA_APP_VERSION "0.1.9" CACHE STRING "The application's version")
set(KOVA_ENGINE_VERSION "0.1.9" CACHE STRING "The engine's version")
set(KOVA_RELEASE_SOURCE_REPOSITORY "https://git.kova-test.example/app" CACHE STRING
  "Address of the source repository that signed release receipts name (33 characters)")

# The store edition's application id, shared by the bridge library and the application; an
# older tree's empty value takes the default.
set(KOVA_STEAM_APP_ID "3190040" CACHE STRING "The store application id (1 to 4294967295)")
if(KOVA_STEAM_APP_ID STREQUAL "")
  set(KOVA_STEAM_APP_ID "3190040" CACHE STRING "The store application id (1 to 4294967295)" FORCE)
endif()
if(NOT KOVA_STEAM_APP_ID MATCHES "^[1-9][0-9]*$" OR KOVA_STEAM_APP_ID GREATER 4294967295)
  message(FATAL_ERROR "KOVA_STEAM_APP_ID must be a number from 1 to 4294967295")
endif()
# The maker's company name in version resources and the organisation of its code-signing
# certificate.
set(KOVA_MAKER_COMPANY_NAME "KOVA Audio Ltd" CACHE STRING "The maker's company name in version resources")
set(KOVA_MAKER_ORGANISATION "KOVA Audio Ltd" CACHE STRING "The organisation of the maker's code-signing certificate")
foreach(setting KOVA_MAKER_COMPANY_NAME KOVA_MAKER_ORGANISATION)
  if(NOT "${${setting}}" MATCHES "^[A-Za-z0-9][A-Za-z0-9 .,&-]*$")
    message(FATAL_ERROR "${setting} holds a character a build setting may not have: '${${setting}}'")
  endif()
endforeach()

# Each value lands in a C++ string literal: anything that could leave it is refused here.
set(KOVA_STEAM_SDK_VERSION "1.62" CACHE STRING "The Steamworks SDK version the store edition is built with")
set(KOVA_STEAM_SDK_CLOSURE_SHA256 "3c1d5e7f9a0b2c4d6e8f0a1b3c5d7e9f1a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d" CACHE STRING
  "SHA-256 of the Steamworks SDK files the build takes (64 lower-case hexadecimal digits)")

foreach(setting KOVA_SERVICE_BASE_URL KOVA_RELEASE_HOST KOVA_COHORT_DIGEST KOVA_BUILD_CHANNEL KOVA_APP_VERSION
    KOVA_ENGINE_VERSION KOVA_RELEASE_SOURCE_REPOSITORY KOVA_STEAM_SDK_VERSION KOVA_STEAM_SDK_CLOSURE_SHA256)
  if(NOT "${${setting}}" MATCHES "^[A-Za-z0-9:/._-]+$")
    message(FATAL_ERROR "${setting} holds a character a build setting may not have: '${${setting}}'")
  endif()
endforeach()
if(NOT KOVA_SERVICE_BASE_URL MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "KOVA_SERVICE_BASE_URL must be https:// and a host, without a path or trailing slash")
endif()
if(NOT KOVA_COHORT_DIGEST MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "KOVA_COHORT_DIGEST must be lower-case hexadecimal")
endif()
string(LENGTH "${KOVA_COHORT_DIGEST}" cohort_length)
if(NOT cohort_length EQUAL 64)
  message(FATAL_ERROR "KOVA_COHORT_DIGEST must be 64 hexadecimal digits")
endif()
if(NOT KOVA_BUILD_CHANNEL MATCHES "^(stable|beta)$")
  message(FATAL_ERROR "KOVA_BUILD_CHANNEL must be stable or beta")
endif()

string(LENGTH "${KOVA_RELEASE_SOURCE_REPOSITORY}" repository_length)
if(NOT repository_length EQUAL 33)
  message(FATAL_ERROR "KOVA_RELEASE_SOURCE_REPOSITORY must be 33 characters long")
endif()
if(NOT KOVA_STEAM_SDK_CLOSURE_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "KOVA_STEAM_SDK_CLOSURE_SHA256 must be lower-case hexadecimal")
endif()
string(LENGTH "${KOVA_STEAM_SDK_CLOSURE_SHA256}" closure_length)
if(NOT closure_length EQUAL 64)
  message(FATAL_ERROR "KOVA_STEAM_SDK_CLOSURE_SHA256 must be 64 hexadecimal digits")
endif()
