#!/bin/bash
# Prints the directory R CMD build should build from.  In a git checkout that
# is DEST, filled afresh with the files git tracks as they are in the working
# tree (uncommitted edits in, untracked files out), so that files of one's own
# at the top of the checkout never reach the tarball.  Anywhere else (an
# exported or unpacked tree, no git) it is the tree itself.
# Usage, from the top of the package: bash tools/stage-source.sh DEST
set -e
dest=$1
here=$(pwd -P)
top=$(git rev-parse --show-toplevel 2>/dev/null || true)
if [ -z "$top" ] || [ "$(cd "$top" && pwd -P)" != "$here" ]; then
  echo "$here"
  exit 0
fi
rm -rf "$dest"
mkdir -p "$dest"
# tracked files deleted in the working tree are left out, as a build from
# the tree would leave them
git ls-files -z --cached |
  while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
  done |
  tar --null --no-recursion -T - -cf - | tar -xf - -C "$dest"
echo "$dest"
