#!/bin/sh
# Validates an OpenAPI document with the validator the tools install
# (package.json; ./dev runs "npm ci"). Usage: openapi-lint.sh DOCUMENT
set -eu
cd "$(dirname "$0")/.."
bin=node_modules/.bin/redocly
if [ ! -x "$bin" ]; then
  echo "openapi-lint: $bin is missing: run ./dev build (it installs the Node tools with npm ci)" >&2
  exit 1
fi
exec "$bin" lint --config redocly.yaml --format stylish "$1"
