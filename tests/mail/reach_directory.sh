#!/usr/bin/env bash
# The reachability tests' directory on 127.0.0.15: its users and EWS virtual directories
# (reach_users.ldif) under the organisation's schema. reach_directory.sh start|stop WORKDIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/directory.sh"
work=${2:?usage: reach_directory.sh start|stop WORKDIR}
case "$1" in
  start)
    mkdir -p "$work"
    directory_start "$work/directory" 127.0.0.15 "$here/reach_users.ldif" ;;
  stop)
    directory_stop "$work/directory"
    rm -rf "$work" ;;
  *) echo "usage: reach_directory.sh start|stop WORKDIR" >&2; exit 2 ;;
esac
