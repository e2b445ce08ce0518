#!/usr/bin/env bash
# A power cut after each road that writes the store or the launcher package:
# the road runs once on an ext4 file system (its defaults: data=ordered,
# delayed allocation) on a loop device, and the image behind it is copied at
# moments after the road, without a sync: each copy is what a power cut at
# that moment leaves on disk. Each copy is repaired by e2fsck, mounted, and
# the store on it checked: every pointer names a complete bundle and the next
# start runs one that answers its health check.
#   powercut.sh <powercut_driver> first-start|update|package
# Needs root, loop devices, mkfs.ext4 and e2fsck; where any of them is
# missing the test fails: a skipped power-cut test would hide the fault it is
# there to find.
set -uo pipefail

driver=$1
road=$2
# Seconds after the road: at once, after the journal's first commits, and
# after the deletions of the road are committed too, well before writeback
# would have written the files' data on its own (30 s).
moments=(0 3 10)

fail() {
  echo "powercut: FAIL: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "needs root (loop devices and mounts); CI runs as root"
for tool in losetup mkfs.ext4 e2fsck mount umount node; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-powercut.XXXXXX") || fail "mktemp"
mounts=()
loops=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP

# Mounts image $1 at folder $2 through a loop device of its own.
attach() {
  local dev
  dev=$(losetup --find --show "$1") || fail "no loop device for $1 (is the loop module loaded, /dev/loop-control there?)"
  loops+=("$dev")
  mkdir -p "$2"
  mount -t ext4 "$dev" "$2" || fail "mount $dev"
  mounts+=("$2")
}

detach_last() {
  umount "${mounts[-1]}" || fail "umount ${mounts[-1]}"
  unset 'mounts[-1]'
  losetup -d "${loops[-1]}"
  unset 'loops[-1]'
}

truncate -s 96M "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img" || fail "mkfs.ext4"
attach "$work/disk.img" "$work/disk"

export XDG_STATE_HOME=$work/state HOME=$work/home TMPDIR=$work/tmp
mkdir -p "$XDG_STATE_HOME" "$HOME" "$TMPDIR"
"$driver" seed "$work/resources" >/dev/null || fail "writing the seed bundle"

case $road in
  first-start) ;;
  update)
    XDG_CONFIG_HOME=$work/disk/config "$driver" first-start "$work/resources" >/dev/null || fail "first start"
    ;;
  package) "$driver" package-setup "$work/disk" || fail "package set-up" ;;
  *) fail "unknown road $road" ;;
esac
# What was there before the road has long been on disk.
sync -f "$work/disk" || fail "sync"

start=$(date +%s.%N)
case $road in
  first-start | update) XDG_CONFIG_HOME=$work/disk/config "$driver" "$road" "$work/resources" >/dev/null ;;
  package) "$driver" package-update "$work/disk" ;;
esac || fail "the $road road failed"

for m in "${moments[@]}"; do
  now=$(date +%s.%N)
  wait_for=$(awk -v s="$start" -v n="$now" -v m="$m" 'BEGIN { d = s + m - n; print (d > 0 ? d : 0) }')
  sleep "$wait_for"
  cp --sparse=always "$work/disk.img" "$work/cut-$m.img" || fail "copy at $m s"
done

# The pointers name their bundles by absolute path: each copy is mounted
# where the store was.
detach_last
failed=0
for m in "${moments[@]}"; do
  img=$work/cut-$m.img
  e2fsck -fy "$img" >"$work/fsck-$m.txt" 2>&1
  rc=$?
  # 0: clean, 1: errors corrected; anything else leaves no usable file system.
  ((rc <= 1)) || {
    cat "$work/fsck-$m.txt" >&2
    fail "e2fsck of the cut at $m s ended with $rc"
  }
  attach "$img" "$work/disk"
  echo "== power cut $m s after the $road road"
  case $road in
    first-start | update) XDG_CONFIG_HOME=$work/disk/config "$driver" check "$work/resources" ;;
    package) "$driver" package-check "$work/disk" ;;
  esac || failed=1
  detach_last
done
((failed == 0)) || fail "a power cut after the $road road leaves a launcher that does not start as it should"
echo "powercut: every cut after the $road road leaves a complete store"
