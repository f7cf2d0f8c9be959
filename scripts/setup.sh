#!/usr/bin/env bash
# Installs what the build and the tests need and prepares the project's Wine prefix.
# Idempotent: with everything in place it only checks and returns. Works where none, some or all of
# the packages are installed; ends non-zero, saying why, when the packages cannot be installed.
set -euo pipefail
source "$(dirname "$0")/common.sh"

PACKAGES=(cmake ninja-build g++ make python3
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev mingw-w64-tools wine64 wine
  googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
  nlohmann-json3-dev libboost1.81-dev curl prometheus ccache wixl msitools
  slapd ldap-utils libexpat1-dev openssl winbind python3-pycryptodome)

fail() { echo "setup: $*" >&2; exit 1; }

# One dpkg-query for all: a second run of the demo starts in seconds. dpkg-query ends 1 when it
# knows none or only some of the names; its list of those it knows is what counts.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
installed=$(awk '/ install ok installed$/ {print $1}' <<<"$installed")
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || fail "installing packages needs root: run as root, or install sudo"
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq || fail "apt-get update FAILED (exit $?): the packages could not be installed"
  # The test directory is set up by the tests themselves, not by the package.
  echo "slapd slapd/no_configuration boolean true" | "${SUDO[@]}" debconf-set-selections ||
    fail "debconf-set-selections FAILED: slapd would ask for its set-up"
  log="$BUILD/setup.apt.log"
  mkdir -p "$BUILD"
  if ! "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    tail -20 "$log" >&2
    fail "apt-get install FAILED (log: $log): the packages could not be installed"
  fi
  echo "setup: installed ${missing[*]}"
fi

mkdir -p "$BUILD"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "setup: creating the Wine prefix in $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  [ -f "$WINEPREFIX/system.reg" ] || fail "the Wine prefix could not be created in $WINEPREFIX"
fi
# Every Windows machine has the local machine's personal certificate store (table QMXCERT reads
# it); a fresh prefix has none.
if ! grep -q '^\[Software\\\\Microsoft\\\\SystemCertificates\\\\MY\]' "$WINEPREFIX/system.reg"; then
  wine reg add 'HKLM\Software\Microsoft\SystemCertificates\MY' /f >/dev/null 2>&1 || true
  wineserver -w || true
fi
echo "setup: ready"
