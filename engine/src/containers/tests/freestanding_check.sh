#!/bin/sh
# Builds the container sources as the engine images do (ELF and PE32+) and checks that they
# need nothing but memcpy/memset/memmove/memcmp and run no static constructors.
# usage: freestanding_check.sh <work dir> <source>...
set -eu
work="$1"; shift
mkdir -p "$work"
flags="-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++ -Wall -Wextra -Werror"
allowed='^(memcpy|memset|memmove|memcmp)$'
status=0
check() {  # <name> <compiler> <linker> <extra flags>
  name="$1" cxx="$2" ld="$3" extra="$4"
  command -v "$cxx" >/dev/null || { echo "$name: $cxx not installed"; status=1; return; }
  objs=""
  for src in "$@"; do :; done
  for src in $sources; do
    obj="$work/$name-$(basename "$src" .cc).o"
    $cxx $flags $extra -c "$src" -o "$obj"
    objs="$objs $obj"
  done
  $ld -r -o "$work/$name-all.o" $objs
  undefined=$(nm -u "$work/$name-all.o" | awk '{print $NF}' | grep -Ev "$allowed" || true)
  if [ -n "$undefined" ]; then echo "$name: undefined symbols:"; echo "$undefined"; status=1; fi
  if objdump -h "$work/$name-all.o" | grep -Eq '\.init_array|\.ctors'; then
    echo "$name: static constructors present"; status=1
  fi
}
sources="$*"
check elf c++ ld "-fPIC -fvisibility=hidden"
check pe x86_64-w64-mingw32-g++ x86_64-w64-mingw32-ld ""
[ $status -eq 0 ] && echo "freestanding: ok"
exit $status
