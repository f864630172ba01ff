#!/bin/sh
# Installs the built tree into a scratch prefix and builds examples/query.c
# against that prefix alone, as a user of the library would: with
# pkg-config, and as a CMake project that finds the package. Nothing comes
# from the build or source tree: the header and the library are the
# prefix's, the programs find the library through the prefix's lib folder,
# and they run in a folder of their own holding a copy of items.csv. Then
# a project that adds the source tree with add_subdirectory is configured
# (and, with `subdirectory=build`, built and run), for the same target
# name tavix::tavix. Exit 77 (skipped) without a C compiler or pkg-config.
#
#   installed_library.sh <cmake> <build dir> <source dir> <version> <generator>
#                        <bindir> <libdir> <includedir> [subdirectory=configure|build]
set -u
cmake="$1"
build="$2"
src="$3"
version="$4"
generator="$5"
bindir="$6"
libdir="$7"
includedir="$8"
subdirectory="${9:-subdirectory=configure}"

for tool in cc pkg-config; do
  command -v "$tool" >/dev/null 2>&1 || { echo "no $tool on this machine: skipped"; exit 77; }
done
for dir in "$bindir" "$libdir" "$includedir"; do
  case "$dir" in
    /*) echo "an absolute install folder ($dir) lies outside any scratch prefix: skipped"; exit 77 ;;
  esac
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
major="${version%%.*}"
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
# show <log>: the last lines of a step's output.
show() { tail -n 30 "$1" | sed 's/^/    /'; }

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { fail "cmake --install"; show "$scratch/install.log"; exit 1; }

# The layout, the library's name and links, its SONAME.
lib="$prefix/$libdir"
for file in "$prefix/$includedir/tavix.h" "$lib/libtavix.so.$version" "$prefix/$bindir/tavix" \
  "$lib/pkgconfig/tavix.pc" "$lib/cmake/tavix/tavixConfig.cmake" \
  "$lib/cmake/tavix/tavixConfigVersion.cmake" "$lib/cmake/tavix/tavixTargets.cmake"; do
  [ -f "$file" ] || fail "not installed: ${file#"$prefix/"}"
done
[ -f "$lib/libtavix.so.$version" ] && [ ! -L "$lib/libtavix.so.$version" ] ||
  fail "libtavix.so.$version is no file of its own"
for link in "libtavix.so.$major" libtavix.so; do
  [ -L "$lib/$link" ] && [ "$(cd "$lib" && readlink -f "$link")" = "$(cd "$lib" && readlink -f "libtavix.so.$version")" ] ||
    fail "$link is no link to libtavix.so.$version"
done
soname="$(objdump -p "$lib/libtavix.so.$version" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')"
[ "$soname" = "libtavix.so.$major" ] || fail "SONAME is '$soname', want libtavix.so.$major"
cmp -s "$prefix/$includedir/tavix.h" "$src/include/tavix.h" || fail "the installed tavix.h differs"

# The programs run where the example table is, and nowhere near the trees.
mkdir -p "$scratch/run/examples"
cp "$src/examples/items.csv" "$scratch/run/examples/"
cd "$scratch/run" || exit 1

# The installed host program finds the installed library by itself.
got="$("$prefix/$bindir/tavix" --version 2>&1)"
[ "$got" = "tavix $version" ] || fail "bin/tavix --version: '$got'"
got="$("$prefix/$bindir/tavix" --csv "SELECT count(*) FROM 'examples/items.csv'" 2>&1)"
[ "$got" = "$(printf 'count(*)\n8')" ] || fail "bin/tavix answers '$got'"

# linked_to_prefix <program> <how built>: the program needs the library by
# its SONAME, is told no folder of the trees to look in, and loads the
# prefix's copy.
linked_to_prefix() {
  needed="$(objdump -p "$1" | awk '$1 == "NEEDED" && $2 ~ /^libtavix/ { print $2 }')"
  [ "$needed" = "libtavix.so.$major" ] || fail "$2: the program needs '$needed', want libtavix.so.$major"
  paths="$(objdump -p "$1" | awk '$1 == "RUNPATH" || $1 == "RPATH" { print $2 }')"
  case ":$paths:" in
    *"$build"* | *"$src"*) fail "$2: the program looks for libraries in the trees: $paths" ;;
  esac
  loaded="$(ldd "$1" | awk '$1 == "libtavix.so.'"$major"'" { print $3 }')"
  [ "$loaded" = "$lib/libtavix.so.$major" ] || fail "$2: the program loads '$loaded', want $lib/libtavix.so.$major"
}

# answers <program> <how built>: the sample query and an unknown column.
answers() {
  got="$("$1")" || fail "$2: the sample query exits $?"
  [ "$got" = "$(printf 'name,price\nchair,89\nkettle,42\nlamp,35')" ] || fail "$2: the sample query answers '$got'"
  got="$("$1" "SELECT nosuch FROM 'examples/items.csv'" 2>&1 >/dev/null)"
  [ "$got" = "error: ColumnNotFound" ] || fail "$2: an unknown column gives '$got'"
}

# pkg-config, as the README says.
cp "$src/examples/query.c" "$scratch/query.c"
export PKG_CONFIG_PATH="$lib/pkgconfig"
got="$(pkg-config --modversion tavix 2>&1)"
[ "$got" = "$version" ] || fail "pkg-config --modversion tavix: '$got'"
flags="$(pkg-config --cflags --libs tavix 2>&1 | sed 's/ *$//')"
[ "$flags" = "-I$prefix/$includedir -L$lib -ltavix" ] || fail "pkg-config --cflags --libs tavix: '$flags'"
# shellcheck disable=SC2086
if cc -std=c99 -Wall -Wextra -pedantic -Werror "$scratch/query.c" $flags \
  -Wl,-rpath,"$(pkg-config --variable=libdir tavix)" -o "$scratch/query_pc" >"$scratch/cc.log" 2>&1; then
  linked_to_prefix "$scratch/query_pc" pkg-config
  answers "$scratch/query_pc" pkg-config
else
  fail "examples/query.c does not build with pkg-config's flags"
  show "$scratch/cc.log"
fi

# consumer <name> <steps: configure|build> <cmake options...>: the project
# of consumer.cmake in a folder of its own.
consumer() {
  name="$1" steps="$2"
  shift 2
  mkdir -p "$scratch/$name"
  cp "$src/tests/unit/install/consumer.cmake" "$scratch/$name/CMakeLists.txt"
  cp "$scratch/query.c" "$scratch/$name/"
  if ! "$cmake" -S "$scratch/$name" -B "$scratch/$name/build" -G "$generator" "$@" \
    >"$scratch/$name.log" 2>&1; then
    fail "$name: the project does not configure"
    show "$scratch/$name.log"
    return 1
  fi
  [ "$steps" = build ] || return 0
  if ! "$cmake" --build "$scratch/$name/build" --target query >>"$scratch/$name.log" 2>&1; then
    fail "$name: the project does not build"
    show "$scratch/$name.log"
    return 1
  fi
}

if consumer find_package build -DTAVIX_PREFIX="$prefix" -DTAVIX_VERSION="$version" \
  -DCMAKE_PREFIX_PATH="$prefix"; then
  linked_to_prefix "$scratch/find_package/build/query" find_package
  answers "$scratch/find_package/build/query" find_package
fi

case "$subdirectory" in
  subdirectory=build)
    consumer add_subdirectory build -DTAVIX_SOURCE="$src" &&
      answers "$scratch/add_subdirectory/build/query" add_subdirectory ;;
  *) consumer add_subdirectory configure -DTAVIX_SOURCE="$src" ;;
esac

[ "$failed" = 0 ] && echo "installed library: all passed"
exit "$failed"
