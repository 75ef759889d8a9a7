#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The two front ends (src/cli, src/ui) reach the device library only through the workflow layer
# (src/app) and the display façade of library/Operations.h: neither names the namespaces of
# device/, partition/, security/ and areas/ nor includes their headers. Lists every line that
# does and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='\b(areas|device|security|partition)::|#include "(areas|device|security|partition)/'
if grep -rnE "$pattern" src/cli src/ui; then
    echo "the front ends above reach below the workflow layer (src/app)"
    exit 1
fi
