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

apt_opts() {
  local d=$1
  printf '%s\n' \
    -o "Dir::Etc::SourceList=$d/etc/sources.list" \
    -o "Dir::Etc::SourceParts=$d/etc/sources.list.d" \
    -o "Dir::Etc::Preferences=$d/etc/preferences" \
    -o "Dir::Etc::PreferencesParts=$d/etc/preferences.d" \
    -o "Dir::State=$d/state" \
    -o "Dir::State::Lists=$d/lists" \
    -o "Dir::Cache=$d/cache" \
    -o "Dir::State::status=/var/lib/dpkg/status" \
    -o "APT::Sandbox::User=$(id -un)" \
    -o "Debug::NoLocking=1"
}
mapfile -t opts < <(apt_opts "$apt_dir")
refresh() {
  # a day-old index is good enough; the checksums still bind what we fetch
  local d=$1
  shift
  if [ -z "$(find "$d/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null | head -1)" ]; then
    apt-get "$@" update -qq
  fi
}
refresh "$apt_dir" "${opts[@]}"

# fetch PACKAGE VERSION-PREFIX OPTS...: the newest version starting with the
# prefix whose files can all be had; prints it
fetch() {
  local p=$1 prefix=$2 got="" v tmp
  shift 2
  for v in $(apt-cache "$@" showsrc "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -urV); do
    case $v in "$prefix"*) ;; *) continue ;; esac
    tmp=$(mktemp -d "$dest/.fetch.XXXXXX")
    if (cd "$tmp" && apt-get "$@" source --download-only -qq "$p=$v" >"$tmp.log" 2>&1); then
      mv "$tmp"/* "$dest"/
      got=$v
    else
      echo "fetch-sources: $p $v: $(grep -m1 -E '^(E|W):' "$tmp.log" || tail -1 "$tmp.log")" >&2
    fi
    rm -rf "$tmp" "$tmp.log"
    [ -n "$got" ] && break
  done
  echo "$got"
}

# A mirror may keep a source package's index entry but not its files (seen
# for libosip2 5.3.0 on bookworm). Then the same upstream series is taken from
# the next release's sources, signed by the same archive keyring.
declare -A next_suite=([bookworm]=trixie [bookworm-updates]=trixie-updates)
next_dir=$dest/apt-next
next_ready=0
ready_next() {
  [ $next_ready -eq 1 ] && return 0
  mkdir -p "$next_dir"/etc/sources.list.d "$next_dir"/etc/preferences.d \
    "$next_dir"/lists/partial "$next_dir"/cache/archives/partial "$next_dir"/state
  : >"$next_dir/etc/sources.list"
  local suites=() s
  for s in $(sed -n 's/^Suites:[[:space:]]*//p' "$twin"); do
    [ -n "${next_suite[$s]:-}" ] && suites+=("${next_suite[$s]}")
  done
  [ ${#suites[@]} -gt 0 ] || return 1
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "${suites[*]}" >"$next_dir/etc/sources.list.d/next.sources"
  mapfile -t next_opts < <(apt_opts "$next_dir")
  refresh "$next_dir" "${next_opts[@]}" || return 1
  next_ready=1
}

fail=0
for p in "${want[@]}"; do
  got=$(fetch "$p" "" "${opts[@]}")
  if [ -z "$got" ]; then
    # the upstream major.minor this machine's release has
    series=$(apt-cache "${opts[@]}" showsrc "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -urV | head -1 |
      sed -E 's/^([0-9]+:)?([0-9]+\.[0-9]+).*/\1\2./')
    if [ -n "$series" ] && ready_next; then
      got=$(fetch "$p" "$series" "${next_opts[@]}")
      [ -n "$got" ] && echo "fetch-sources: $p $got taken from the next release's sources" >&2
    fi
  fi
  if [ -n "$got" ]; then
    echo "$got" >"$dest/$p.version"
  else
    echo "fetch-sources: no version of $p could be downloaded" >&2
    fail=1
  fi
done
exit $fail
