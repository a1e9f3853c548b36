#!/usr/bin/env bash
# Downloads the Debian source packages of the Windows build's libraries into
# DEST through an apt directory of our own: its sources are the deb-src twins
# of this machine's apt entries, its lists, cache and state live under DEST,
# so the machine's apt configuration is neither read for packages nor changed.
# apt checks the release signatures and the files' checksums as usual.
#   scripts/win/fetch-sources.sh DEST PACKAGE...
# Each PACKAGE is a source package name. Its newest version whose files can
# all be had is taken (a mirror may lack a newer upload's files); one already
# complete in DEST (its name in DEST/NAME.version) is not fetched again.
set -euo pipefail
dest=${1:?destination directory}
shift
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

want=()
for p in "$@"; do
  [ -s "$dest/$p.version" ] || want+=("$p")
done
[ ${#want[@]} -eq 0 ] && exit 0

apt_dir=$dest/apt
mkdir -p "$apt_dir"/etc/sources.list.d "$apt_dir"/etc/preferences.d \
  "$apt_dir"/lists/partial "$apt_dir"/cache/archives/partial "$apt_dir"/state
: >"$apt_dir/etc/sources.list"

# deb-src twins: deb822 stanzas with "Types: deb" and one-line "deb ..."
# entries of the active files (disabled ones have other suffixes)
twin=$apt_dir/etc/sources.list.d/twin.sources
: >"$twin"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
         sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$twin"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/etc/sources.list"
done

opts=(
  -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$apt_dir/etc/preferences"
  -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1"
)
# a day-old index is good enough; the checksums still bind what we fetch
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null | head -1)" ]; then
  apt-get "${opts[@]}" update -qq
fi
fail=0
for p in "${want[@]}"; do
  got=""
  for v in $(apt-cache "${opts[@]}" showsrc "$p" | sed -n 's/^Version: //p' | sort -urV); do
    tmp=$(mktemp -d "$dest/.fetch.XXXXXX")
    if (cd "$tmp" && apt-get "${opts[@]}" source --download-only -qq "$p=$v" >"$tmp.log" 2>&1); then
      mv "$tmp"/* "$dest"/
      got=$v
    else
      echo "fetch-sources: $p $v: $(grep -m1 -E '^(E|W):' "$tmp.log" || tail -1 "$tmp.log")" >&2
    fi
    rm -rf "$tmp" "$tmp.log"
    [ -n "$got" ] && break
  done
  if [ -n "$got" ]; then
    echo "$got" >"$dest/$p.version"
  else
    echo "fetch-sources: no version of $p could be downloaded" >&2
    fail=1
  fi
done
exit $fail
