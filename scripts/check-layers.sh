#!/bin/bash
# The libraries follow the layout's order: a directory includes headers only
# of itself and of directories before it (core/main/, the program, may
# include anything). Given a build directory, also checks that no library's
# objects use a symbol that only a later library defines.
#   scripts/check-layers.sh [BUILD_DIR]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
order=(core net media rtmp hub http rtp rtsp rtc srt sip api rooms im)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

fail=0
for dir in "${order[@]}"; do
    [ -d "$root/$dir" ] || continue
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${rest#*:}")
        top=${inc%%/*}
        [ "$top" = "$inc" ] && continue
        case "${file#$root/}" in core/main/*) continue ;; esac
        r=${rank[$top]:-}
        if [ -n "$r" ] && [ "$r" -gt "${rank[$dir]}" ]; then
            echo "${file#$root/}:$line: $dir/ includes $inc from the later $top/"
            fail=1
        fi
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' "$root/$dir")
done

build=${1:-}
if [ -n "$build" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    libs=()
    for dir in "${order[@]}"; do
        lib="$build/liblumen_$dir.a"
        [ -f "$lib" ] || continue
        libs+=("$dir")
        nm -g --defined-only "$lib" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBRVWu]$/ {print $3}' | sort -u >"$tmp/def.$dir"
        nm -u "$lib" 2>/dev/null | awk '{print $NF}' | sort -u >"$tmp/und.$dir"
    done
    for a in "${libs[@]}"; do
        for b in "${libs[@]}"; do
            [ "${rank[$b]}" -gt "${rank[$a]}" ] || continue
            # a symbol both define (inline functions, templates) is a's own
            used=$(comm -12 "$tmp/und.$a" "$tmp/def.$b" | comm -23 - "$tmp/def.$a" | head -5)
            if [ -n "$used" ]; then
                echo "liblumen_$a.a uses symbols of the later liblumen_$b.a:"
                c++filt <<<"$used" | sed 's/^/  /'
                fail=1
            fi
        done
    done
fi

[ $fail -eq 0 ] && echo "layers: every library uses only those before it"
exit $fail
