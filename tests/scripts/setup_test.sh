#!/usr/bin/env bash
# scripts/setup.sh on machines that lack packages: a copy of the script runs with stand-ins for
# dpkg-query, apt-get, debconf-set-selections, sudo, id, wineboot and wineserver first on PATH.
# The stand-ins record what they were asked; nothing is installed and no prefix is made.
#   setup_test.sh SOURCE_DIR
set -uo pipefail
SRC=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

mkdir -p "$WORK/fake"
cat >"$WORK/fake/dpkg-query" <<'SH'
#!/bin/sh
# Knows the packages named in FAKE_INSTALLED; ends 1, as dpkg-query does, when any name is unknown.
rc=0
for a in "$@"; do
  case "$a" in -*|'${Package}'*) continue ;; esac
  if printf ' %s ' "$FAKE_INSTALLED" | grep -q " $a "; then
    echo "$a install ok installed"
  else
    echo "dpkg-query: no packages found matching $a" >&2; rc=1
  fi
done
exit $rc
SH
cat >"$WORK/fake/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$FAKE_LOG/apt-get"
case "$1" in
  update) [ "${FAKE_APT_FAIL:-}" = update ] && { echo "E: could not reach the mirror" >&2; exit 100; } ;;
  install) [ "${FAKE_APT_FAIL:-}" = install ] && { echo "E: Unable to locate package wixl" >&2; exit 100; } ;;
esac
exit 0
SH
cat >"$WORK/fake/debconf-set-selections" <<'SH'
#!/bin/sh
cat >>"$FAKE_LOG/debconf"
SH
cat >"$WORK/fake/sudo" <<'SH'
#!/bin/sh
echo "$1" >>"$FAKE_LOG/sudo"
exec "$@"
SH
cat >"$WORK/fake/id" <<'SH'
#!/bin/sh
[ "$1" = -u ] && { echo "${FAKE_UID:-0}"; exit 0; }
exec /usr/bin/id "$@"
SH
cat >"$WORK/fake/wineboot" <<'SH'
#!/bin/sh
mkdir -p "$WINEPREFIX" && : >"$WINEPREFIX/system.reg"
SH
printf '#!/bin/sh\nexit 0\n' >"$WORK/fake/wineserver"
chmod +x "$WORK/fake"/*

# Every package the script names.
eval "$(sed -n '/^PACKAGES=(/,/)/p' "$SRC/scripts/setup.sh")"
ALL=${PACKAGES[*]}

run_setup() {  # run_setup <case> [VAR=value ...]: output in $WORK/<case>.out, exit code in $rc
  local name=$1; shift
  local root="$WORK/$name"
  rm -rf "$root" && mkdir -p "$root/scripts" "$root/log"
  cp "$SRC/scripts/setup.sh" "$SRC/scripts/common.sh" "$root/scripts/"
  env PATH="$WORK/fake:$PATH" FAKE_LOG="$root/log" FAKE_INSTALLED="" "$@" \
    bash "$root/scripts/setup.sh" >"$WORK/$name.out" 2>&1
  rc=$?
  LOG="$root/log"
}
asked_for() {  # every package of the list given is on the apt-get install line, no other
  local line want got
  line=$(grep '^install ' "$LOG/apt-get" 2>/dev/null) || return 1
  want=$(tr ' ' '\n' <<<"$1" | sort)
  got=$(tr ' ' '\n' <<<"$line" | grep -v '^-' | grep -vx install | sort)
  [ "$want" = "$got" ]
}
said() { grep -q -- "$1" "$WORK/$CASE.out"; }

CASE=none; run_setup $CASE
check "no package installed: setup ends 0" test "$rc" -eq 0
check "no package installed: every package is asked for" asked_for "$ALL"
check "no package installed: slapd is preseeded" grep -q 'slapd/no_configuration boolean true' "$LOG/debconf"
check "no package installed: it says what it installs" said "setup: installing ${#PACKAGES[@]} packages"
check "no package installed: it ends ready" said "setup: ready"

CASE=some; run_setup $CASE FAKE_INSTALLED="cmake wine g++ slapd"
some=$(tr ' ' '\n' <<<"$ALL" | grep -vxE 'cmake|wine|g\+\+|slapd' | paste -sd' ')
check "some packages installed: ends 0" test "$rc" -eq 0
check "some packages installed: only the missing ones are asked for" asked_for "$some"

CASE=all; run_setup $CASE FAKE_INSTALLED="$ALL"
check "every package installed: ends 0" test "$rc" -eq 0
check "every package installed: apt-get is not called" test ! -e "$LOG/apt-get"

CASE=user; run_setup $CASE FAKE_UID=1000
check "not root: ends 0" test "$rc" -eq 0
check "not root: apt-get runs through sudo" grep -qx apt-get "$LOG/sudo"
check "not root: every package is asked for" asked_for "$ALL"

CASE=install_fails; run_setup $CASE FAKE_APT_FAIL=install
check "apt-get install fails: setup ends non-zero" test "$rc" -ne 0
check "apt-get install fails: it says so" said "setup: apt-get install FAILED"
check "apt-get install fails: apt-get's reason is shown" said "Unable to locate package wixl"
check "apt-get install fails: it does not say ready" bash -c "! grep -q 'setup: ready' '$WORK/$CASE.out'"

CASE=update_fails; run_setup $CASE FAKE_APT_FAIL=update
check "apt-get update fails: setup ends non-zero" test "$rc" -ne 0
check "apt-get update fails: it says so" said "setup: apt-get update FAILED"
check "apt-get update fails: nothing is installed" bash -c "! grep -q '^install' '$LOG/apt-get'"

if [ "$failures" -ne 0 ]; then
  for f in "$WORK"/*.out; do echo "--- $(basename "$f")"; cat "$f"; done
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
