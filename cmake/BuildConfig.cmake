# Build-time configuration of the desktop program, fixed when it is built.
set(KIVO_VERSION "dev" CACHE STRING "Version text; \"dev\" marks a development build")
# "dev" turns on what only a developer may have (debug logging, pages from
# loopback origins, a host found in the build tree, no updater): a Release
# build carries its own version. Any other text is four numbers, as the
# updater compares them.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND KIVO_VERSION STREQUAL "dev")
  message(FATAL_ERROR "A Release build needs its own KIVO_VERSION (four numbers, e.g. 0.0.1.182), not \"dev\"")
endif()
if(NOT KIVO_VERSION STREQUAL "dev" AND NOT KIVO_VERSION MATCHES "^-?[0-9]+\\.-?[0-9]+\\.-?[0-9]+\\.-?[0-9]+$")
  message(FATAL_ERROR "KIVO_VERSION is \"dev\" or four numbers joined by points, not \"${KIVO_VERSION}\"")
endif()
set(KIVO_APP_NAME "Kivo Desktop App" CACHE STRING "Application name")
set(KIVO_APP_ID "kivo-desktop-app" CACHE STRING "Application id")

# The hand-over key only has to match between instances of one build, so a
# fresh build directory draws its own unless one is given.
if(NOT KIVO_SINGLE_INSTANCE_KEY)
  string(RANDOM LENGTH 64 ALPHABET "0123456789abcdef" generated_key)
  set(KIVO_SINGLE_INSTANCE_KEY "${generated_key}" CACHE STRING "32-byte single-instance hand-over key, 64 hex digits")
endif()
if(NOT KIVO_SINGLE_INSTANCE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "KIVO_SINGLE_INSTANCE_KEY must be 64 hex digits")
endif()
string(LENGTH "${KIVO_SINGLE_INSTANCE_KEY}" key_length)
if(NOT key_length EQUAL 64)
  message(FATAL_ERROR "KIVO_SINGLE_INSTANCE_KEY must be 64 hex digits")
endif()

# Base URLs of the five web services. The deployment's are not known yet, so
# release builds default to the reserved .invalid domain; the presets for
# development and tests point at tools/fake-services on loopback.
set(KIVO_AUTH_URL "https://auth.kivo.invalid" CACHE STRING "Auth service base URL")
set(KIVO_USER_URL "https://user.kivo.invalid" CACHE STRING "User service base URL")
set(KIVO_MEMBER_URL "https://member.kivo.invalid" CACHE STRING "Member service base URL")
set(KIVO_SIMDATA_URL "https://simdata.kivo.invalid" CACHE STRING "Sim-data service base URL")
set(KIVO_UPDATES_URL "https://updates.kivo.invalid" CACHE STRING "Updates service base URL")

# Development and test builds may take their service addresses and CA
# (KIVO_SERVICES_FILE) and the simulators' object names (KIVO_SIM_NAMESPACE,
# KIVO_SIM_STATUS_PORT) from the environment, so that runs side by side never
# meet. A release build compiles that out: nothing a user runs can be pointed
# elsewhere.
option(KIVO_RUN_OVERRIDES "Take service addresses and simulator names from the environment (development builds)" OFF)
if(KIVO_RUN_OVERRIDES AND NOT KIVO_VERSION STREQUAL "dev")
  message(FATAL_ERROR "KIVO_RUN_OVERRIDES is for development builds (KIVO_VERSION \"dev\") only")
endif()
if(KIVO_RUN_OVERRIDES)
  set(KIVO_RUN_OVERRIDES_VALUE true)
else()
  set(KIVO_RUN_OVERRIDES_VALUE false)
endif()

# kivo_own_sim_names(<test>...): each test publishes and reads the simulators'
# objects under a namespace of its own, unique to the test and this build
# folder, so that it runs beside the other tests and beside other clones' runs.
function(kivo_own_sim_names)
  string(MD5 build_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${build_hash}" 0 8 build_hash)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "KIVO_SIM_NAMESPACE=kivo-${build_hash}-${test}")
  endforeach()
endfunction()

# The organisation (O) in the subject of the certificate that signs the
# updater program; the launcher starts no updater signed by anyone else.
set(KIVO_UPDATER_SIGNER "Kivo Works" CACHE STRING "Expected signer of the updater program")

configure_file(${CMAKE_SOURCE_DIR}/kivo-desktop/pkg/base/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
