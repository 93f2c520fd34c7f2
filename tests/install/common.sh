# Shared by the install tests: failure bookkeeping and the checks of an installed tree that the
# staged install and the Debian package both must pass.

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
finish() {
  if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}

# expect_files ROOT PATH...: every path exists under ROOT (a file or a link to one).
expect_files() {
  local root=$1 path
  shift
  for path in "$@"; do
    if [ -e "$root/$path" ]; then pass "installed: $path"; else fail "not installed: $path"; fi
  done
}

# check_elf_files ROOT FORBIDDEN...: no ELF file under ROOT has a RUNPATH or RPATH that names a
# folder of the build or source tree (or, with "any", a search path at all).
check_elf_files() {
  local root=$1 file paths forbidden count=0
  shift
  while IFS= read -r -d '' file; do
    [ -L "$file" ] && continue
    head -c 4 "$file" | grep -q $'\x7fELF' || continue
    count=$((count + 1))
    paths=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    [ -z "$paths" ] && continue
    for forbidden in "$@"; do
      if [ "$forbidden" = any ] || [[ $paths == *"$forbidden"* ]]; then
        fail "${file#"$root"/}: search path $paths"
      fi
    done
  done < <(find "$root" -type f -print0)
  [ "$count" -gt 0 ] || fail "no ELF files under $root"
  pass "search paths of $count ELF files"
}

# check_soname LIBRARY EXPECTED
check_soname() {
  local soname
  soname=$(readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ "$soname" = "$2" ]; then pass "SONAME $soname"; else fail "$1: SONAME '$soname', expected '$2'"; fi
}

# check_version COMMAND EXPECTED_PREFIX: COMMAND --version prints a first line starting so.
check_version() {
  local out
  if out=$("$1" --version 2>&1) && [[ $out == "$2"* ]]; then
    pass "$(basename "$1") --version: $out"
  else
    fail "$1 --version printed '$out', expected '$2...'"
  fi
}
