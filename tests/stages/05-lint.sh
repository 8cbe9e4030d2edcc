#!/usr/bin/env bash
# Static checks of the tree, before anything is built. Each check is one line; the stage fails
# when any of them fails.
set -euo pipefail
cd "$UPDATE_TOP"
status=0
# The includes follow the layering table of docs/architecture.md (and the checker does its job).
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/lint || status=1
/usr/bin/python3 scripts/lint/check_layers.py || status=1
exit $status
