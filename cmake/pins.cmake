# The pinned archive digests (src/app/provisioning/pins.hpp) as the app will use them. An empty
# digest makes the app refuse to install that component, and a Mac has neither llama-server nor
# cloudflared on the PATH of an app started from Finder: every user would end on an error. So a
# macOS build refuses to configure with one, unless the maintainer asks for a developer build that
# installs nothing by itself (TOLVAR_ALLOW_UNPINNED). scripts/pin-digests fills the digests.
#
# Also runs as a script (tests, scripts/package-linux):
#   cmake -DPINS_FILE=... -DALLOW_UNPINNED=ON|OFF [-DPIN_NAMES="a;b"] -P cmake/pins.cmake
# PIN_NAMES (default: the macOS pins) names the digests the checked build installs.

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
    message(WARNING "Unpinned developer build: ${names} empty in ${pins_file}. This app will not "
                    "install llama-server or cloudflared; it uses copies already installed or on "
                    "PATH. Never ship it.")
  else()
    message(FATAL_ERROR "${names} empty in ${pins_file}: this build would refuse to install "
                        "llama-server and cloudflared for every user. Run scripts/pin-digests (needs "
                        "internet access) and commit the digests, or configure with "
                        "-DTOLVAR_ALLOW_UNPINNED=ON for a developer build that is never shipped.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tolvar_check_pins("${PINS_FILE}" "${ALLOW_UNPINNED}" ${PIN_NAMES})
endif()
