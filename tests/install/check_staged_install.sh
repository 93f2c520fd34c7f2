#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) and checks the installed tree as a user of
# it would: the files are there, the library has its versioned SONAME and nothing installed
# searches the build tree for libraries, the commands print the version, a C program builds
# against the tree through the CMake package and through pkg-config and runs, the man pages
# render, the bash completions complete, and the svc.conf examples name the installed plug-ins.
# Settings come from the environment (tests/install/CMakeLists.txt sets them).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
: "${BUILD_DIR:?}" "${SOURCE_DIR:?}" "${WORK_DIR:?}" "${PREFIX:?}" "${LIBDIR:?}" "${BINDIR:?}" "${INCLUDEDIR:?}"
: "${DATADIR:?}" "${MANDIR:?}" "${DOCDIR:?}" "${VERSION:?}" "${AGENT:?}" "${CC:=cc}" "${CONSUMER_CFLAGS:=}"

rm -rf "$WORK_DIR"
stage=$WORK_DIR/stage
root=$stage$PREFIX
if ! DESTDIR=$stage cmake --install "$BUILD_DIR" >"$WORK_DIR.install.log" 2>&1; then
  cat "$WORK_DIR.install.log"
  fail "cmake --install into $stage"
  finish
fi
mv "$WORK_DIR.install.log" "$WORK_DIR/install.log"

major=${VERSION%%.*}
expect_files "$root" \
  "$BINDIR/locator" "$LIBDIR/liblocator.so.$VERSION" "$LIBDIR/liblocator.so.$major" "$LIBDIR/liblocator.so" \
  "$LIBDIR/libquorin.so.$major" "$LIBDIR/libstorix.so.$major" "$LIBDIR/liblocator_platform.so.$major" \
  "$INCLUDEDIR/locator.h" "$INCLUDEDIR/locator/quorin_control.h" "$INCLUDEDIR/locator/storix_control.h" \
  "$LIBDIR/cmake/Locator/LocatorConfig.cmake" "$LIBDIR/cmake/Locator/LocatorConfigVersion.cmake" \
  "$LIBDIR/pkgconfig/locator.pc" "$MANDIR/man1/locator.1.gz" \
  "$DATADIR/bash-completion/completions/locator" \
  "$DOCDIR/README.md" "$DOCDIR/copyright" "$DOCDIR/docs/store.md" "$DOCDIR/examples/example.json" \
  "$DOCDIR/examples/target.ini"
if [ "$AGENT" = 1 ]; then
  expect_files "$root" "$BINDIR/locate-hosts" "$MANDIR/man1/locate-hosts.1.gz" \
    "$DATADIR/bash-completion/completions/locate-hosts" \
    "$LIBDIR/locator-agent/liblocator.so" "$LIBDIR/locator-agent/gen1/liblocator.so" \
    "$DOCDIR/examples/agent/svc.conf" "$DOCDIR/examples/agent/svc.gen1.conf"
  # The image locator and the plug-in must never be mistaken for each other.
  if readelf --dyn-syms "$root/$LIBDIR/locator-agent/liblocator.so" | grep -q ' _make_Locate_Service$' &&
     ! readelf --dyn-syms "$root/$LIBDIR/liblocator.so.$major" | grep -q '_make_Locate_Service'; then
    pass "the plug-in folder holds the discovery service, the library folder the image locator"
  else
    fail "the plug-in and the image locator are mixed up"
  fi
  # Each svc.conf names its generation's installed plug-in by its full path.
  for conf in svc.conf:locator-agent svc.gen1.conf:locator-agent/gen1; do
    named=$(sed -n 's/^dynamic .* \([^ ]*\):_make_Locate_Service().*/\1/p' "$root/$DOCDIR/examples/agent/${conf%%:*}")
    if [ "$named" = "$PREFIX/$LIBDIR/${conf#*:}/liblocator.so" ] && [ -f "$stage$named" ]; then
      pass "${conf%%:*} loads $named"
    else
      fail "${conf%%:*} names '$named', not the installed $PREFIX/$LIBDIR/${conf#*:}/liblocator.so"
    fi
  done
fi

check_soname "$root/$LIBDIR/liblocator.so.$VERSION" "liblocator.so.$major"
check_elf_files "$stage" "$BUILD_DIR" "$SOURCE_DIR"

check_version "$root/$BINDIR/locator" "locator $VERSION "
[ "$AGENT" = 1 ] && check_version "$root/$BINDIR/locate-hosts" "locate-hosts $VERSION"

# run_consumer HOW PROGRAM: the program runs against the staged library and reports success.
run_consumer() {
  local out
  if out=$(LD_LIBRARY_PATH=$root/$LIBDIR "$2" 2>&1); then
    pass "consumer built with $1 runs: $(echo "$out" | tr '\n' ' ')"
  else
    fail "consumer built with $1: $out"
  fi
  # The failed call shows its message through the host's message service.
  [[ $out == *6000* ]] || fail "consumer built with $1: no message 6000 for the refused call"
}

# The CMake package, found through the staged prefix.
consumer=$WORK_DIR/consumer-cmake
if cmake -S "$here/consumer" -B "$consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root" \
     -DCMAKE_C_FLAGS="$CONSUMER_CFLAGS" >"$WORK_DIR/consumer-cmake.log" 2>&1 &&
   cmake --build "$consumer" >>"$WORK_DIR/consumer-cmake.log" 2>&1; then
  grep -q "Locator_DIR:PATH=$root/$LIBDIR/cmake/Locator" "$consumer/CMakeCache.txt" ||
    fail "find_package found a Locator outside the staged tree"
  run_consumer find_package "$consumer/consumer"
else
  cat "$WORK_DIR/consumer-cmake.log"
  fail "consumer with find_package(Locator CONFIG)"
fi

# pkg-config, with the staged tree as the sysroot of the installed locator.pc.
export PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$root/$LIBDIR/pkgconfig
if [ "$(pkg-config --modversion locator)" = "$VERSION" ] &&
   flags=$(pkg-config --cflags --libs locator) &&
   # The linker finds the libraries liblocator imports beside it.
   $CC $CONSUMER_CFLAGS -o "$WORK_DIR/consumer-pkg-config" "$here/consumer/consumer.c" $flags \
     -Wl,-rpath-link,"$root/$LIBDIR" 2>"$WORK_DIR/consumer-pkg-config.log"; then
  run_consumer pkg-config "$WORK_DIR/consumer-pkg-config"
else
  cat "$WORK_DIR/consumer-pkg-config.log" 2>/dev/null
  fail "consumer with pkg-config ($(pkg-config --modversion locator 2>&1))"
fi
# The README's C example, as it stands there, builds the same way and runs.
sed -n '/^```c$/,/^```$/p' "$SOURCE_DIR/README.md" | sed '1d;$d' >"$WORK_DIR/readme_example.c"
if [ -s "$WORK_DIR/readme_example.c" ] &&
   $CC $CONSUMER_CFLAGS -Wall -Wextra -Werror -o "$WORK_DIR/readme-example" "$WORK_DIR/readme_example.c" $flags \
     -Wl,-rpath-link,"$root/$LIBDIR" 2>"$WORK_DIR/readme-example.log" &&
   LD_LIBRARY_PATH=$root/$LIBDIR "$WORK_DIR/readme-example" >>"$WORK_DIR/readme-example.log" 2>&1; then
  pass "the README's C example builds and runs"
else
  cat "$WORK_DIR/readme-example.log" 2>/dev/null
  fail "the README's C example"
fi
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

# The man pages render without a warning and carry their sections.
pages=(locator)
[ "$AGENT" = 1 ] && pages+=(locate-hosts)
for page in "${pages[@]}"; do
  file=$root/$MANDIR/man1/$page.1.gz
  if text=$(MANWIDTH=80 man --warnings -l "$file" 2>"$WORK_DIR/$page.man-warnings"); then
    [ -s "$WORK_DIR/$page.man-warnings" ] && fail "$page(1) warns: $(cat "$WORK_DIR/$page.man-warnings")"
    sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO")
    [ "$page" = locator ] && sections+=(SUBCOMMANDS make-fud run inspect)
    [ "$page" = locate-hosts ] && sections+=(OPTIONS)
    for section in "${sections[@]}"; do
      grep -q "^$section\$" <<<"$text" || fail "$page(1) has no section '$section'"
    done
    grep -q "$VERSION" <<<"$text" || fail "$page(1) does not name version $VERSION"
    pass "$page(1) renders"
  else
    fail "man -l $file"
  fi
done

# complete COMPLETION_FILE WORD...: what bash completes for the last word.
complete_words() {
  local file=$1
  shift
  bash --norc --noprofile -c '
    . "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    "$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")"
    printf "%s\n" "${COMPREPLY[@]}"' complete "$file" "$@" | LC_ALL=C sort | tr '\n' ' '
}
# expect_completion FILE EXPECTED WORD...
expect_completion() {
  local file=$1 expected=$2 got
  shift 2
  got=$(cd "$WORK_DIR/completion" && complete_words "$file" "$@")
  if [ "$got" = "$expected" ]; then pass "completion of '$*': $got"; else fail "completion of '$*': '$got', expected '$expected'"; fi
}
mkdir -p "$WORK_DIR/completion/sub" && touch "$WORK_DIR/completion/"{p.FUD,p.names.json,p.RUN,p.AWS,d.json,t.ini}
completion=$root/$DATADIR/bash-completion/completions
expect_completion "$completion/locator" "--help --version help inspect make-fud run " locator ""
expect_completion "$completion/locator" "--profile " locator run p --pro
expect_completion "$completion/locator" "12 4 8 none " locator run p --delete-records ""
expect_completion "$completion/locator" "p sub " locator run ""
expect_completion "$completion/locator" "d.json sub " locator make-fud ""
expect_completion "$completion/locator" "sub t.ini " locator inspect p --profile ""
if [ "$AGENT" = 1 ]; then
  expect_completion "$completion/locate-hosts" "--json " locate-hosts --j
  expect_completion "$completion/locate-hosts" "10001 10003 " locate-hosts --port ""
  expect_completion "$completion/locate-hosts" "--receive-buffer --retries " locate-hosts --re
fi

finish
