#!/usr/bin/env bash
# A rollout of twelve simulated recorders against one Debian nginx, side by side in one run: no
# limit, nginx's limit_conn 4 answering 503 with Retry-After, and without it; then a balancer that
# answers "503 Retry-After: 10" during an origin restart, and a herd started while the server is
# down. Prints the requests per recorder, the time to the last recorder and its ratio to the
# rollout without a limit, and the share of the fleet's packages served. The pauses run at a
# twentieth (herd, overload) or a tenth (balancer) of their length, so the times are scaled
# times: compare the ratios. Needs root (network namespaces) and a release build in build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
exec /usr/bin/python3 -m pytest -q -s -p no:xdist -p no:cacheprovider tests/e2e/test_fleet.py \
  -k "overloaded or balancer or herd" "$@"
