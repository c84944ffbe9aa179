#!/bin/sh
# Folders for the simulator's file tests that a Windows program under Wine
# cannot make itself: two folders whose names differ only in case, and a
# file system of 1 MiB (a tmpfs, mounted when this runs as root and may
# mount; else a plain folder, and the test that needs it skips).
#   host_folders.sh setup|cleanup FOLDER
folder=$2
[ -n "$folder" ] || { echo "usage: $0 setup|cleanup FOLDER" >&2; exit 2; }
unmount() {
  if mountpoint -q "$folder/small" 2>/dev/null; then
    umount "$folder/small" || exit 1
  fi
}
case "$1" in
  setup)
    unmount
    rm -rf "$folder"
    mkdir -p "$folder/case/Rig" "$folder/case/rig" "$folder/small" || exit 1
    if [ "$(id -u)" = 0 ] &&
       mount -t tmpfs -o size=1m,mode=0755 pelmora-small "$folder/small" 2>/dev/null; then
      echo "a file system of 1 MiB at $folder/small"
    else
      echo "no file system of 1 MiB (mounting needs root): the disk-full test skips"
    fi ;;
  cleanup)
    unmount
    rm -rf "$folder" ;;
  *)
    echo "usage: $0 setup|cleanup FOLDER" >&2
    exit 2 ;;
esac
