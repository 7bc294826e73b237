#!/bin/sh
# Reads every #include of the C++ tree and fails when one points the wrong
# way. The layers, lowest first:
#   0 internal/platform        no project words; our layers over the libraries
#   1 internal/connectprotocol records, codes, routes, signing
#   2 internal/connecthub, internal/registry, internal/deviceagent
#                              side by side: none includes another
#   3 cmd/<program>            main, options and wiring of one program
# Production code includes only its own layer or a lower one, and never test
# support: a testing/ folder, a *_test file, tests/ or bench/, or GoogleTest.
# Test code (*_test.cpp, testing/, fuzz/, tests/, bench/) may include test
# support and anything at or below its own layer, but never a program's
# folder other than its own.
set -eu
cd "$(dirname "$0")/.."
git ls-files -- 'internal/*.h' 'internal/*.cpp' 'cmd/*.h' 'cmd/*.cpp' 'tests/*.h' 'tests/*.cpp' \
    'bench/*.h' 'bench/*.cpp' |
  xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' -- |
  awk -F: '
    function layer(p) {
      if (p ~ /^internal\/platform\//) return 0
      if (p ~ /^internal\/connectprotocol\//) return 1
      if (p ~ /^internal\/(connecthub|registry|deviceagent)\//) return 2
      if (p ~ /^cmd\//) return 3
      if (p ~ /^(tests|bench)\//) return 4
      return -1
    }
    # internal/connecthub/... -> connecthub; cmd/quorix-device/... -> cmd/quorix-device
    function component(p,   a) {
      split(p, a, "/")
      return a[1] == "cmd" ? a[1] "/" a[2] : a[2]
    }
    function testcode(p) {
      return p ~ /(^|\/)(testing|fuzz)\// || p ~ /_test\.(cpp|h)$/ || p ~ /^(tests|bench)\//
    }
    function bad(why) { printf "%s:%s: includes %s: %s\n", file, line, inc, why; n++ }
    {
      file = $1; line = $2; text = $0; sub(/^[^:]*:[^:]*:/, "", text)
      if (text ~ /<(gtest|gmock)\//) {
        inc = text; sub(/^[^<]*/, "", inc); sub(/>.*$/, ">", inc)
        if (!testcode(file)) bad("GoogleTest in production code")
        next
      }
      if (text !~ /"/) next
      inc = text; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
      to = layer(inc)
      if (to < 0) next                      # generated headers (build_info.h, schemas)
      from = layer(file)
      if (to == 3 && component(inc) != component(file)) { bad("another program'"'"'s folder"); next }
      if (testcode(file)) {
        if (from < 4 && to > from) bad("a higher layer")
        next
      }
      if (testcode(inc)) { bad("test support from production code"); next }
      if (to > from) { bad("a higher layer"); next }
      if (from == 2 && to == 2 && component(inc) != component(file)) bad("a sibling of the same layer")
    }
    END {
      if (n) { printf "layers: %d include(s) point the wrong way\n", n; exit 1 }
    }'
