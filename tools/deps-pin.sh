#!/usr/bin/env bash
# The pins of the third-party downloads: the SHA-256 of every file the fetch
# scripts take from Debian's archive, kept in tools/deps.sha256 (sha256sum's
# format, one file a line), so that a newer package on the mirror cannot
# change what the build compiles unnoticed.
#
#   tools/deps-pin.sh check PACKAGE DIR    DIR holds exactly PACKAGE's pinned files
#                                          (exit 3: DIR holds another version of it)
#   tools/deps-pin.sh update PACKAGE DIR   pins the files in DIR as PACKAGE's
#   tools/deps-pin.sh digest PACKAGE       a short digest of PACKAGE's pins
#
# A package's files are the lines whose file name starts with "PACKAGE_"
# (Debian's file names always do). check exits 1 and says what differs and
# how to take the new files. QV_DEPS_PINS names another pin file.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
pins=${QV_DEPS_PINS:-$here/deps.sha256}

usage() {
  echo "usage: $0 check|update PACKAGE DIR  or  $0 digest PACKAGE" >&2
  exit 2
}

# The pinned lines of a package, sorted by file name.
pinned() {
  [ -f "$pins" ] || return 0
  awk -v prefix="$1_" '$0 !~ /^#/ && index($2, prefix) == 1' "$pins" | sort -k2
}

# The digests of the files in a directory, in the pin file's form.
present() {
  local dir=$1 f
  [ -d "$dir" ] || return 0
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    printf '%s  %s\n' "$(sha256sum <"$f" | cut -d' ' -f1)" "$(basename "$f")"
  done | sort -k2
}

[ $# -ge 2 ] || usage
command=$1
package=$2
case "$command" in
  digest)
    [ $# -eq 2 ] || usage
    pinned "$package" | sha256sum | cut -c1-16
    ;;
  check)
    [ $# -eq 3 ] || usage
    dir=$3
    want=$(pinned "$package")
    have=$(present "$dir")
    [ -n "$want" ] && [ "$want" = "$have" ] && exit 0
    # Another version of the package (other file names, all of them its own)
    # is told apart from a changed file: the mirror moves to a new point
    # release now and then, and the fetch scripts may build with it loudly.
    rc=1
    names() { awk '{ print $2 }'; }
    if [ -n "$want" ] && [ -n "$have" ] &&
      [ -z "$(comm -12 <(echo "$want" | names) <(echo "$have" | names))" ] &&
      ! echo "$have" | awk -v prefix="${package}_" 'index($2, prefix) != 1 { bad = 1 } END { exit !bad }'; then
      rc=3
    fi
    [ "${QV_DEPS_QUIET:-0}" = 1 ] && exit $rc
    {
      if [ -z "$want" ]; then
        echo "$package has no pin in $pins."
      elif [ $rc -eq 3 ]; then
        echo "$package on the mirror is another version than the pinned one."
        echo "  pinned ($pins):"
        echo "$want" | sed 's/^/    /'
      else
        echo "$package is not the pinned download: the mirror serves another build of it, or a file changed."
        echo "  pinned ($pins):"
        echo "$want" | sed 's/^/    /'
      fi
      echo "  present ($dir):"
      if [ -n "$have" ]; then echo "$have" | sed 's/^/    /'; else echo "    (nothing)"; fi
      echo "To build with the files present, review them and pin them:"
      echo "    tools/deps-pin.sh update $package $dir"
      echo "then configure again (make build). To keep the pinned ones, restore the cached"
      echo "download, or point QV_DEBIAN_MIRROR at a Debian snapshot that still holds them."
    } >&2
    exit $rc
    ;;
  update)
    [ $# -eq 3 ] || usage
    dir=$3
    have=$(present "$dir")
    if [ -z "$have" ]; then
      echo "$0: no files in $dir to pin for $package" >&2
      exit 1
    fi
    if echo "$have" | awk -v prefix="${package}_" 'index($2, prefix) != 1 { bad = 1 } END { exit !bad }'; then
      echo "$0: $dir holds files that are not $package's" >&2
      exit 1
    fi
    # The comments stay on top; the other packages' lines stay as they are.
    text=$(
      [ -f "$pins" ] && grep '^#' "$pins" || true
      {
        [ -f "$pins" ] && awk -v prefix="${package}_" '$0 !~ /^#/ && NF && index($2, prefix) != 1' "$pins" || true
        echo "$have"
      } | sort -k2
    )
    echo "$text" >"$pins"
    echo "$0: pinned $package:"
    echo "$have" | sed 's/^/    /'
    ;;
  *) usage ;;
esac
