#!/usr/bin/env bash
# The release packaging's check of the pinned digests (cmake/pins.cmake, as scripts/package-macos
# and scripts/package-linux run it) on copies of pins.hpp: empty pins stop a release unless an
# unpinned test package is asked for; full ones pass.
set -euo pipefail
repo=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
digest=$(printf '%064d' 0 | tr 0 a)

pins() {  # llama-digest cloudflared-digest -> a pins.hpp like ours with those digests
  sed -e "s/^\(inline constexpr const char\* kLlamaArchiveSha256 = \)\"[^\"]*\";$/\1\"$1\";/" \
      -e "s/^\(inline constexpr const char\* kCloudflaredArchiveSha256 = \)\"[^\"]*\";$/\1\"$2\";/" \
      "$repo/src/app/core/pins.hpp" > "$t/pins.hpp"
}
check() {  # allow-unpinned -> the check's output; its status is the function's
  cmake -DPINS_FILE="$t/pins.hpp" -DALLOW_UNPINNED="$1" -P "$repo/cmake/pins.cmake" > "$t/out" 2>&1
}
expect() {  # description, then the command that must hold
  local what=$1; shift
  "$@" || { echo "FAILED: $what"; cat "$t/out"; exit 1; }
}

pins "" "$digest"
expect "an empty pin stops the release" eval '! check OFF'
expect "it names the empty pin and the way out" grep -q "kLlamaArchiveSha256 empty" "$t/out"
expect "it names scripts/pin-digests" grep -q "scripts/pin-digests" "$t/out"
expect "an unpinned test package passes" check ON
expect "with a warning" grep -q "Unpinned test package" "$t/out"

pins "$digest" "$digest"
expect "full pins pass" check OFF
expect "without a word" test ! -s "$t/out"

pins "$digest" "abc"
expect "a pin that is not a digest stops even a test package" eval '! check ON'
echo "pin check ok"
