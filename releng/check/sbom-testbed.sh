#!/bin/sh
# Run by releng/check/sbom.py as root in Debian 13's testbed, with the bill
# of materials and sbom_validate.py at /work:
#   sbom-testbed.sh NAME VERSION
# Installs python3-cyclonedx-lib, with python3-jsonschema, which its JSON
# validation needs but it only suggests, then validates /work/NAME against
# CycloneDX VERSION's schema. apt-get's words only if it fails.
set -eu
if ! { apt-get update -qq && apt-get install -qq -y --no-install-recommends \
    python3-cyclonedx-lib python3-jsonschema; } >/tmp/apt.log 2>&1; then
    cat /tmp/apt.log
    echo "sbom-testbed.sh: apt-get could not install the validator"
    exit 1
fi
exec python3 /work/sbom_validate.py "$@"
