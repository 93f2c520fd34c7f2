#!/usr/bin/env bash
# Builds the Debian package from a build of its own configured for /usr, lists it, unpacks it
# into a scratch root with dpkg-deb (nothing on this machine is installed or changed), checks
# its files, its dependencies on the Debian libraries the installed files link, the SONAME and
# search paths, runs the unpacked commands, and runs lintian, which must report no errors.
# Settings come from the environment (tests/install/CMakeLists.txt sets them).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
: "${SOURCE_DIR:?}" "${WORK_DIR:?}" "${MULTIARCH:?}" "${VERSION:?}" "${JOBS:=3}"

build=$WORK_DIR/build
mkdir -p "$WORK_DIR"
rm -rf "$WORK_DIR/root" "$build/package"
# The build is kept between runs, so a second run only builds what changed.
if ! { cmake -S "$SOURCE_DIR" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_INSTALL_PREFIX=/usr -DLOCATOR_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$JOBS" &&
       (cd "$build" && cpack -G DEB); } >"$WORK_DIR/build.log" 2>&1; then
  tail -n 40 "$WORK_DIR/build.log"
  fail "building the package"
  finish
fi
deb=$(ls "$build"/package/locator_"$VERSION"_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || { fail "no locator_${VERSION}_*.deb in $build/package"; finish; }
pass "built $(basename "$deb")"

# The control fields.
[ "$(dpkg-deb -f "$deb" Package)" = locator ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The Debian libraries the installed files link: the C and C++ runtimes, inih (the locator
# command's profiles, the service's Login.ini) and ACE (the plug-ins).
for library in libc6 'libstdc\+\+6' libgcc-s1 libinih1 'libace-[0-9.]*'; do
  grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
grep -q 'locator' <<<"$depends" && fail "the package depends on itself: $depends"

# The file list, as dpkg-deb shows it.
listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
lib=/usr/lib/$MULTIARCH
for path in /usr/bin/locator /usr/bin/locate-hosts "$lib/liblocator.so.$VERSION" "$lib/liblocator.so.1" \
            "$lib/liblocator.so" "$lib/libquorin.so.1" "$lib/libstorix.so.1" "$lib/liblocator_platform.so.1" \
            "$lib/locator-agent/liblocator.so" "$lib/locator-agent/gen1/liblocator.so" \
            /usr/include/locator.h "$lib/cmake/Locator/LocatorConfig.cmake" "$lib/pkgconfig/locator.pc" \
            /usr/share/man/man1/locator.1.gz /usr/share/man/man1/locate-hosts.1.gz \
            /usr/share/bash-completion/completions/locator /usr/share/bash-completion/completions/locate-hosts \
            /usr/share/doc/locator/copyright /usr/share/doc/locator/changelog.gz \
            /usr/share/doc/locator/examples/agent/svc.conf /usr/share/doc/locator/examples/agent/svc.gen1.conf; do
  grep -qx "$path" <<<"$listing" || fail "the package lacks $path"
done
grep -v '^/usr/' <<<"$listing" | grep -v '^/$' | grep -q . && fail "files outside /usr: $(grep -v '^/usr/' <<<"$listing" | tr '\n' ' ')"
pass "$(wc -l <<<"$listing") entries listed"

# Unpacked into a scratch root: the SONAME, no search paths at all (everything is in the
# system's library folder), and the commands run from it.
root=$WORK_DIR/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
check_soname "$root$lib/liblocator.so.$VERSION" liblocator.so.1
check_elf_files "$root" any
for command in locator locate-hosts; do
  out=$(LD_LIBRARY_PATH=$root$lib "$root/usr/bin/$command" --version 2>&1)
  [[ $out == "$command $VERSION"* ]] && pass "$command --version: $out" || fail "$command --version: $out"
done
grep -q "$lib/locator-agent/gen1/liblocator.so:" "$root/usr/share/doc/locator/examples/agent/svc.gen1.conf" ||
  fail "svc.gen1.conf does not name $lib/locator-agent/gen1/liblocator.so"

# lintian: errors fail the test; warnings are shown.
if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$WORK_DIR/lintian.log" 2>&1
  status=$?
  cat "$WORK_DIR/lintian.log"
  [ $status -eq 0 ] && pass "lintian: no errors" || fail "lintian reports errors (status $status)"
else
  fail "lintian is not installed (scripts/setup installs it)"
fi
finish
