#!/bin/bash
# Cross-builds the dialog's Windows test programs into OUT:
#   lumen_win_test.exe       the window-free dialog rules (GoogleTest)
#   dialog_under_test.exe    the Win32 dialog over stand-in services
#   dialog_driver.exe        drives it through window messages
#   tests/win/build_win.sh OUT
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?output directory}
mkdir -p "$out"
cxx="x86_64-w64-mingw32-g++-posix"
flags=(-std=c++20 -O1 -g0 -Wall -Wextra -I"$root" -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE)
gt=/usr/src/googletest/googletest

# GoogleTest once per output directory
if [ ! -f "$out/gtest/libgtest_main.a" ]; then
    mkdir -p "$out/gtest"
    $cxx -std=c++20 -O1 -I"$gt/include" -I"$gt" -c "$gt/src/gtest-all.cc" -o "$out/gtest/gtest-all.o"
    $cxx -std=c++20 -O1 -I"$gt/include" -I"$gt" -c "$gt/src/gtest_main.cc" -o "$out/gtest/gtest_main.o"
    x86_64-w64-mingw32-ar rcs "$out/gtest/libgtest_main.a" "$out/gtest/gtest-all.o" "$out/gtest/gtest_main.o"
fi

$cxx "${flags[@]}" -I"$gt/include" -static -o "$out/lumen_win_test.exe" \
    "$root"/tests/win/test_*.cpp "$root/win/dialog_model.cpp" "$out/gtest/libgtest_main.a" &

(cd "$root" && x86_64-w64-mingw32-windres -c 65001 -I. win/lumen_castd.rc -O coff -o "$out/lumen_castd_res.o")
$cxx "${flags[@]}" -municode -mwindows -static -o "$out/dialog_under_test.exe" \
    "$root/tests/win/driver/dialog_under_test_win.cpp" "$root/win/dialog_win.cpp" "$root/win/dialog_model.cpp" \
    "$out/lumen_castd_res.o" -lcomctl32 -lgdi32 -lshell32 -luser32 -lole32 -lws2_32 &
$cxx "${flags[@]}" -static -o "$out/dialog_driver.exe" "$root/tests/win/driver/dialog_driver_win.cpp" -luser32 &
wait %1 && wait %2 && wait %3
