#!/usr/bin/env bash
# scripts/pin-digests on a copy of the tree, with a stand-in curl that serves each URL's own text:
# it must ask for every file the app downloads on each platform, have each macOS release checked
# for the oldest macOS, and write their digests into the pins; a release the check refuses makes
# it write nothing.
set -euo pipefail
repo=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/scripts/lib" "$t/src/app/core" "$t/bin"
cp "$repo/scripts/pin-digests" "$t/scripts/"
cp "$repo/src/app/core/pins.hpp" "$t/src/app/core/"
cp "$repo/CMakePresets.json" "$t/"
# Stand-in for the Mach-O check (tested on real programs in tests/packaging): it records what it
# was asked and, like the real one, fails when the archive is refused (here: when told to).
cat > "$t/scripts/lib/macho-check" <<'CHECK'
#!/bin/sh
echo "$1 $(cat "$2")" >> "$(dirname "$0")/../../bin/checked"
[ "$(cat "$2")" != "${REFUSE:-}" ]
CHECK
chmod +x "$t/scripts/lib/macho-check"
cat > "$t/bin/curl" <<'CURL'
#!/bin/sh
out=""; url=""
while [ $# -gt 0 ]; do
  case "$1" in --output|--proto) [ "$1" = --output ] && out=$2; shift 2 ;; -*) shift ;; *) url=$1; shift ;; esac
done
echo "$url" >> "$(dirname "$0")/urls"
printf '%s' "$url" > "$out"
CURL
chmod +x "$t/bin/curl"

PATH="$t/bin:$PATH" "$t/scripts/pin-digests" >/dev/null

llama=https://github.com/ggml-org/llama.cpp/releases/download/b7668
cloudflared=https://github.com/cloudflare/cloudflared/releases/download/2025.11.1
expected=(
  kLlamaArchiveSha256       "$llama/llama-b7668-bin-macos-arm64.tar.gz"
  kCloudflaredArchiveSha256 "$cloudflared/cloudflared-darwin-arm64.tgz"
  kLlamaLinuxArchiveSha256  "$llama/llama-b7668-bin-ubuntu-x64.tar.gz"
  kCloudflaredLinuxSha256   "$cloudflared/cloudflared-linux-amd64"
  kLlamaLinuxVulkanArchiveSha256 "$llama/llama-b7668-bin-ubuntu-vulkan-x64.tar.gz"
)
sha256() { if command -v sha256sum >/dev/null; then sha256sum; else shasum -a 256; fi | cut -d' ' -f1; }
urls=""
for ((i = 0; i < ${#expected[@]}; i += 2)); do
  urls+="${expected[i + 1]}"$'\n'
  d=$(printf '%s' "${expected[i + 1]}" | sha256)
  grep -qx "inline constexpr const char\* ${expected[i]} = \"$d\";" "$t/src/app/core/pins.hpp" \
    || { echo "FAILED: ${expected[i]} is not the digest of ${expected[i + 1]}"; exit 1; }
done
printf '%s' "$urls" | diff - "$t/bin/urls"
# Only the macOS releases go through the Mach-O check.
min=$(sed -n 's/.*"CMAKE_OSX_DEPLOYMENT_TARGET": *"\([0-9.]*\)".*/\1/p' "$repo/CMakePresets.json" | head -n 1)
[ -n "$min" ]
printf '%s %s\n%s %s\n' "$min" "${expected[1]}" "$min" "${expected[3]}" | diff - "$t/bin/checked"
# Everything else in the file is as it was.
diff <(grep -v Sha256 "$repo/src/app/core/pins.hpp") <(grep -v Sha256 "$t/src/app/core/pins.hpp")

# A refused release: nothing is written.
cp "$repo/src/app/core/pins.hpp" "$t/src/app/core/"
if REFUSE=${expected[1]} PATH="$t/bin:$PATH" "$t/scripts/pin-digests" >/dev/null 2>"$t/err"; then
  echo "a refused release was pinned"; exit 1
fi
grep -q "refusing to pin llama.cpp b7668" "$t/err"
diff "$repo/src/app/core/pins.hpp" "$t/src/app/core/pins.hpp"
echo "pin-digests ok"
