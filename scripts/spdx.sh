#!/usr/bin/env bash
# Puts "SPDX-License-Identifier: MIT" on the first comment line of every source, header, script
# and build file of the tree, in the comment syntax of its type and after a "#!" line; files that
# have it are left alone, so a second run changes nothing.
#   scripts/spdx.sh           adds the line where it is missing
#   scripts/spdx.sh --check   lists the files without it and exits 1 if there is any (for CI)
# Left out: fuzz corpora and test fixtures (their bytes are the test), Markdown, the licence,
# and Debian files whose format has no comments (changelog, copyright, source/format, README.Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
tag="SPDX-License-Identifier: MIT"
mode=add
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *)
    echo "usage: scripts/spdx.sh [--check]" >&2
    exit 2
    ;;
esac

# The comment line for a file, or nothing for a file that takes none.
comment_for() {
  case "$1" in
    fuzz/corpus/* | */fixtures/* | *.md | LICENSE | debian/changelog | debian/copyright | debian/source/format | debian/*README.Debian) ;;
    *.c | *.h | *.map) echo "/* $tag */" ;; # C89 consumers read the headers: no // comments
    *.cpp | *.cc | *.hpp) echo "// $tag" ;;
    *.[1-8]) echo ".\\\" $tag" ;;
    *.sh | *.bash | *.cmake | *CMakeLists.txt | *.in | *.supp | .ci/* | .clang-* | .editorconfig | .gitignore) echo "# $tag" ;;
    debian/*) echo "# $tag" ;;
  esac
}

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||'
  fi
}

missing=0
checked=0
while IFS= read -r file; do
  if [ ! -f "$file" ] || [ -L "$file" ]; then continue; fi
  line=$(comment_for "$file")
  [ -n "$line" ] || continue
  # Only text files; the identifier counts where it stands in the first lines.
  grep -Iq . "$file" 2>/dev/null || [ ! -s "$file" ] || continue
  checked=$((checked + 1))
  head -n 5 "$file" | grep -qF "$tag" && continue
  if [ "$mode" = check ]; then
    echo "$file"
    missing=1
    continue
  fi
  tmp=$(mktemp "$file.spdx.XXXXXX")
  if head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$line"; cat "$file"; } >"$tmp"
  fi
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
done < <(files)
[ "$mode" = check ] && [ "$missing" -eq 0 ] && echo "spdx: $checked files, each names its licence"
exit "$missing"
