#!/bin/sh
# The layout and the names of the C++ tree, checked by tools rather than by
# review.
#   sh scripts/lint.sh format            every project .h/.cpp against
#                                        .clang-format; names the files that
#                                        differ and fails
#   sh scripts/lint.sh format-fix        rewrites those files in place
#   sh scripts/lint.sh tidy BUILD_DIR    clang-tidy with .clang-tidy on every
#                                        project source in BUILD_DIR's compile
#                                        database (configured with
#                                        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON),
#                                        one process per core; any finding fails
# The project's files are the tracked .h and .cpp files under internal, cmd,
# tests, bench and console; what the build generates is not among them.
set -eu
cd "$(dirname "$0")/.."

FORMAT=clang-format-14
TIDY=clang-tidy-14

jobs() { n=$(nproc 2>/dev/null || echo 2); echo "$n"; }

sources() {
  git ls-files -- 'internal/*.h' 'internal/*.cpp' 'cmd/*.h' 'cmd/*.cpp' 'tests/*.h' 'tests/*.cpp' \
      'bench/*.h' 'bench/*.cpp' 'console/*.h' 'console/*.cpp'
}

format_check() {
  # clang-format names each line it would change as FILE:LINE:COL: error:
  # (one process at a time: parallel ones would interleave their lines).
  drift=$(sources | xargs "$FORMAT" --dry-run --Werror 2>&1 |
      sed -n 's/^\([^ :]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  [ -z "$drift" ] && return 0
  echo "lint: files that differ from .clang-format ($(echo "$drift" | wc -l);" \
      "sh scripts/lint.sh format-fix rewrites them):" >&2
  echo "$drift" | sed 's/^/  /' >&2
  return 1
}

format_fix() {
  sources | xargs -P "$(jobs)" -n 20 "$FORMAT" -i
}

tidy() { # $1 build dir
  build=${1:?usage: sh scripts/lint.sh tidy BUILD_DIR}
  db="$build/compile_commands.json"
  if [ ! -f "$db" ]; then
    echo "lint: no $db: configure $build with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
    return 2
  fi
  # A source may include a header the build writes (an embedded schema, the
  # build's version): those headers are written first by their own commands
  # alone (asking ninja for them would build the libraries they belong to).
  if [ -f "$build/build.ninja" ]; then
    generated=$(ninja -C "$build" -t targets all | sed -n 's/^\([^/][^:]*\.h\): CUSTOM_COMMAND$/\1/p')
    # shellcheck disable=SC2086
    [ -z "$generated" ] || ninja -C "$build" -t commands -s $generated | sh -e >/dev/null
  fi
  root=$(pwd)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # The database names each source by its absolute path; ours are those under
  # the project's own folders.
  sed -n 's/^[[:space:]]*"file": "\(.*\)",\{0,1\}[[:space:]]*$/\1/p' "$db" | sort -u |
    grep -E "^$root/(internal|cmd|tests|bench)/" >"$scratch/files" || true
  if [ ! -s "$scratch/files" ]; then
    echo "lint: $db lists none of the project's sources" >&2
    return 2
  fi
  # Each source's findings go to a file of their own, so that parallel runs
  # do not interleave; a header's finding is reported once, however many
  # sources include it.
  : >"$scratch/failed"
  status=0
  xargs -P "$(jobs)" -I{} sh -c \
      'log="$3/$(echo "$1" | tr / _).log"; '"$TIDY"' -p "$2" --quiet "$1" >"$log" 2>&1 || echo "$1" >>"$3/failed"' \
      sh {} "$build" "$scratch" <"$scratch/files" || status=$?
  if [ -s "$scratch/failed" ] || [ "$status" -ne 0 ]; then
    cat "$scratch"/*.log | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' |
      sed "s|^$root/||" | sort -u >"$scratch/findings" || true
    if [ -s "$scratch/findings" ]; then
      cat "$scratch/findings" >&2
      echo "lint: $(wc -l <"$scratch/findings") clang-tidy findings in $(sort -u "$scratch/failed" | wc -l)" \
          "of $(wc -l <"$scratch/files") sources" >&2
    else
      # No finding line to show: clang-tidy itself failed (a missing header,
      # an unknown flag); its own words say why.
      for f in $(sort -u "$scratch/failed"); do cat "$scratch/$(echo "$f" | tr / _).log" >&2; done
      echo "lint: clang-tidy failed on $(sort -u "$scratch/failed" | wc -l) sources" >&2
    fi
    return 1
  fi
  echo "lint: clang-tidy found nothing in $(wc -l <"$scratch/files") sources" >&2
}

case "${1:-}" in
  format) format_check ;;
  format-fix) format_fix ;;
  tidy) shift; tidy "$@" ;;
  *)
    echo "usage: sh scripts/lint.sh format | format-fix | tidy BUILD_DIR" >&2
    exit 2
    ;;
esac
