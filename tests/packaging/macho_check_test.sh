#!/usr/bin/env bash
# scripts/lib/macho-check on real Mach-O files: a small bundle and release archives built here for
# arm64 macOS (on Linux with clang's Apple target, lld's ld64 and llvm-otool; on a Mac with
# Xcode's tools), and its reading of `otool -l` as Apple's otool prints it.
set -euo pipefail
repo=$1
check=$repo/scripts/lib/macho-check
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fails=0
fail() { printf 'FAIL: %b\n' "$*"; fails=1; }

first() { for p in "$@"; do command -v "$p" >/dev/null && { echo "$p"; return; }; done; return 1; }
if [ "$(uname -s)" = Darwin ]; then
  export OTOOL=otool
  cc=cc
else
  OTOOL=$(first llvm-otool llvm-otool-16 llvm-otool-14) || { echo "no llvm-otool (scripts/setup installs it)"; exit 1; }
  export OTOOL
  cc=$(first clang-16 clang) || { echo "no clang"; exit 1; }
  ld64=$(first ld64.lld ld64.lld-16 ld64.lld-14) || { echo "no ld64.lld (scripts/setup installs it)"; exit 1; }
fi

# macho OUT KIND(dylib|exe) MINOS ARCH INSTALL_NAME [LIBRARY...]: a Mach-O file that loads the
# given libraries (made with `stub` or `macho`).
n=0
macho() {
  local out=$1 kind=$2 minos=$3 arch=$4 name=$5
  shift 5
  n=$((n + 1))
  mkdir -p "$(dirname "$out")"
  if [ "$kind" = exe ]; then echo "int main(void) { return 0; }" > "$t/src$n.c"; else echo "int f$n(void) { return $n; }" > "$t/src$n.c"; fi
  "$cc" -target "$arch-apple-macos$minos" -c "$t/src$n.c" -o "$t/src$n.o"
  local kindFlags=(-dylib -install_name "$name")
  [ "$kind" = exe ] && kindFlags=(-execute -e _main)
  if [ "$(uname -s)" = Darwin ]; then
    local ccKind=(-dynamiclib -install_name "$name")
    [ "$kind" = exe ] && ccKind=()
    "$cc" -target "$arch-apple-macos$minos" ${ccKind[@]+"${ccKind[@]}"} "$t/src$n.o" "$@" -o "$out"
  else
    "$ld64" -arch "$arch" -platform_version macos "$minos" "$minos" "${kindFlags[@]}" "$t/src$n.o" "$@" \
      "$t/stubs/libSystem.B.dylib" -o "$out" 2>/dev/null
  fi
}
# A library that only has to exist for the linker to name it.
stub() { macho "$t/stubs/$(basename "$1")" dylib 11.0 arm64 "$1"; }

mkdir -p "$t/stubs"
if [ "$(uname -s)" != Darwin ]; then
  # What every program links; lld wants its stub binder.
  echo 'void binder(void) __asm__("dyld_stub_binder"); void binder(void) {}' > "$t/system.c"
  "$cc" -target arm64-apple-macos11.0 -c "$t/system.c" -o "$t/system.o"
  "$ld64" -arch arm64 -platform_version macos 11.0 11.0 -dylib -install_name /usr/lib/libSystem.B.dylib \
    "$t/system.o" -o "$t/stubs/libSystem.B.dylib"
fi
stub /opt/homebrew/lib/libz.1.dylib
stub @rpath/libmissing.dylib

# expect NAME STATUS PATTERN... -- MIN_OS PATH: the check's status, and each pattern in its output.
expect() {
  local what=$1 status=$2 out got=0
  shift 2
  local patterns=()
  while [ "$1" != -- ]; do patterns+=("$1"); shift; done
  shift
  out=$("$check" "$@" 2>&1) || got=$?
  [ "$got" = "$status" ] || fail "$what: status $got, expected $status; output:\n$out"
  for p in ${patterns[@]+"${patterns[@]}"}; do grep -qF -- "$p" <<<"$out" || fail "$what: no \"$p\" in:\n$out"; done
  [ "$status" != 0 ] || [ -z "$out" ] || fail "$what: passed but said:\n$out"
}

# A bundle as the packaging leaves it: the executable and a library it loads through @rpath.
app=$t/ok/Tolvar.app/Contents
macho "$app/Frameworks/libf.dylib" dylib 13.0 arm64 @rpath/libf.dylib
macho "$app/MacOS/Tolvar" exe 13.0 arm64 "" "$app/Frameworks/libf.dylib"
echo "not a program" > "$app/Info.plist"
expect "a bundle for 13.0" 0 -- 13.0 "$t/ok/Tolvar.app"
expect "a bundle for 13.0, asked for 12.0" 1 "needs macOS 13.0, above 12.0: $app/MacOS/Tolvar" -- 12.0 "$t/ok/Tolvar.app"

# A library built on a newer macOS than the rest.
new=$t/newer/Contents
macho "$new/Frameworks/libf.dylib" dylib 14.0 arm64 @rpath/libf.dylib
macho "$new/MacOS/Tolvar" exe 13.0 arm64 "" "$new/Frameworks/libf.dylib"
expect "a library needing 14.0" 1 "needs macOS 14.0, above 13.0: $new/Frameworks/libf.dylib" -- 13.0 "$t/newer"
expect "the same, where 14.0 is the minimum" 0 -- 14.0 "$t/newer"

# A library from Homebrew, one that is not in the tree, one found beside its loader.
out=$t/outside/Contents
macho "$out/Frameworks/libg.dylib" dylib 13.0 arm64 @loader_path/libg.dylib
macho "$out/MacOS/Tolvar" exe 13.0 arm64 "" "$t/stubs/libz.1.dylib" "$t/stubs/libmissing.dylib" "$out/Frameworks/libg.dylib"
expect "outside and missing libraries" 1 \
  "loads /opt/homebrew/lib/libz.1.dylib from outside itself and the system: $out/MacOS/Tolvar" \
  "loads @rpath/libmissing.dylib, which is not there: $out/MacOS/Tolvar" \
  "loads @loader_path/libg.dylib, which is not there: $out/MacOS/Tolvar" -- 13.0 "$t/outside"
mv "$out/Frameworks/libg.dylib" "$out/MacOS/libg.dylib"
expect "the @loader_path library beside its loader" 1 "libz.1.dylib" "libmissing.dylib" -- 13.0 "$t/outside"
if "$check" 13.0 "$t/outside" 2>&1 | grep -q libg; then fail "libg beside its loader still reported"; fi

# A release archive: unpacked, checked, reported by the paths inside it.
rel=$t/release/build/bin
macho "$rel/libllama.dylib" dylib 13.3 arm64 @rpath/libllama.dylib
macho "$rel/llama-server" exe 13.3 arm64 "" "$rel/libllama.dylib"
tar -czf "$t/release-ok.tar.gz" -C "$t/release" build
expect "a release for 13.3, asked for 13.0" 1 "needs macOS 13.3, above 13.0: build/bin/llama-server" \
  "needs macOS 13.3, above 13.0: build/bin/libllama.dylib" -- 13.0 "$t/release-ok.tar.gz"
expect "a release for 13.3, asked for 14.0" 0 -- 14.0 "$t/release-ok.tar.gz"
rm "$rel/libllama.dylib"
tar -czf "$t/release-short.tar.gz" -C "$t/release" build
expect "a release without its library" 1 "loads @rpath/libllama.dylib, which is not there: build/bin/llama-server" \
  -- 14.0 "$t/release-short.tar.gz"

# Intel-only code, nothing to check at all, an archive that is none.
macho "$t/intel/tool" exe 13.0 x86_64 ""
expect "Intel only" 1 "has no arm64 code: $t/intel/tool" -- 13.0 "$t/intel"
mkdir -p "$t/empty/docs" && echo "readme" > "$t/empty/docs/README"
expect "no Mach-O file" 1 "no Mach-O file in $t/empty" -- 13.0 "$t/empty"
echo "not an archive" > "$t/broken.tar.gz"
expect "not an archive" 1 "cannot unpack" -- 13.0 "$t/broken.tar.gz"

# Apple's otool prints the platform as a number, and older tool chains wrote
# LC_VERSION_MIN_MACOSX; names may hold blanks. Only macOS's own minimum counts.
# shellcheck source=/dev/null
source "$check"
facts=$(load_command_facts <<'OTOOL'
/some/lib.dylib:
Load command 3
          cmd LC_ID_DYLIB
      cmdsize 48
         name @rpath/lib with blank.dylib (offset 24)
   time stamp 1 Thu Jan  1 00:00:01 1970
Load command 9
      cmd LC_BUILD_VERSION
  cmdsize 32
 platform 2
    minos 17.0
      sdk 17.2
Load command 10
      cmd LC_BUILD_VERSION
  cmdsize 32
 platform 1
    minos 13.3
      sdk 14.2
   ntools 1
     tool 3
  version 1015.7
Load command 11
      cmd LC_VERSION_MIN_MACOSX
  cmdsize 16
  version 10.13
      sdk 10.14
Load command 12
          cmd LC_LOAD_WEAK_DYLIB
      cmdsize 56
         name /System/Library/Frameworks/Metal.framework/Versions/A/Metal (offset 24)
Load command 13
          cmd LC_LOAD_DYLIB
      cmdsize 56
         name /Users/runner/work/build dir/libggml.dylib (offset 24)
Load command 14
          cmd LC_RPATH
      cmdsize 32
         path @loader_path (offset 12)
OTOOL
)
expected="id @rpath/lib with blank.dylib
minos 13.3
minos 10.13
dylib /System/Library/Frameworks/Metal.framework/Versions/A/Metal
dylib /Users/runner/work/build dir/libggml.dylib
rpath @loader_path"
[ "$facts" = "$expected" ] || fail "facts from Apple's otool:\n$facts\nexpected:\n$expected"

[ "$fails" = 0 ] && echo "macho-check ok"
exit "$fails"
