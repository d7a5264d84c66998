#!/usr/bin/env bash
# Runs ./recipe.sh (written by recipe.py from an artefact's documentation) in
# the current directory as a user would type it: it stops at the first command
# that fails, shows each command as it runs, and whatever the recipe leaves in
# the background is stopped when it ends, however it ends.
set -euo pipefail
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
set -x
. ./recipe.sh
