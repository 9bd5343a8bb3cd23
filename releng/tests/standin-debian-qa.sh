#!/bin/sh
# packaging/debian-qa in test_release.py's small clone: what the real one
# says of a machine without subordinate ids, whatever it is asked.
echo "debian-qa needs a subordinate uid range for somebody (/etc/subuid): ask root to run packaging/debian-qa setup-ids somebody"
exit 1
