# The pinned archive digests (src/app/core/pins.hpp) as a release needs them. An app
# built with an empty pin still installs that component, checked against the SHA-256 that
# GitHub's release API states for the file (a build from source). A release pins every file it
# installs: what its users run is then fixed and reviewed when it is built, and their first start
# does not depend on GitHub's API (its rate limit, its answer). So the release packaging
# (scripts/package-macos, scripts/package-linux, the release workflow) stops on an empty pin,
# unless an unpinned test package is asked for. scripts/pin-digests fills the digests.
#
# Runs as a script:
#   cmake -DPINS_FILE=... -DALLOW_UNPINNED=ON|OFF [-DPIN_NAMES="a;b"] -P cmake/pins.cmake
# PIN_NAMES (default: the macOS pins) names the digests the checked package installs.

function(tolvar_check_pins pins_file allow_unpinned)
  set(names ${ARGN})
  if(NOT names)
    set(names kLlamaArchiveSha256 kCloudflaredArchiveSha256)
  endif()
  file(READ "${pins_file}" pins)
  set(missing "")
  foreach(name ${names})
    if(NOT pins MATCHES "${name} = \"([0-9a-f]*)\";")
      message(FATAL_ERROR "${pins_file}: cannot read ${name}")
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" length)
    if(length EQUAL 0)
      list(APPEND missing ${name})
    elseif(NOT length EQUAL 64)
      message(FATAL_ERROR "${pins_file}: ${name} is not a SHA-256 digest (64 hex digits)")
    endif()
  endforeach()
  if(NOT missing)
    return()
  endif()
  list(JOIN missing " and " names)
  if(allow_unpinned)
    message(WARNING "Unpinned test package: ${names} empty in ${pins_file}. This app checks those "
                    "downloads against the digests GitHub states, not pinned ones. Never ship it.")
  else()
    message(FATAL_ERROR "${names} empty in ${pins_file}: a release pins every file it installs. "
                        "Run scripts/pin-digests (needs internet access) and commit the digests, or "
                        "ask for an unpinned test package (TOLVAR_ALLOW_UNPINNED=1 "
                        "scripts/package-macos, scripts/package-linux --unpinned) that is never shipped.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tolvar_check_pins("${PINS_FILE}" "${ALLOW_UNPINNED}" ${PIN_NAMES})
endif()
