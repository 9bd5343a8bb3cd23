"""What sbom-testbed.sh runs in Debian 13's testbed, once it has installed
python3-cyclonedx-lib, with the bill of materials at /work:

  python3 sbom_validate.py NAME VERSION

Validates /work/NAME against CycloneDX's JSON schema of VERSION with the
library's JsonStrictValidator and says what it found: status 0 if valid, 1
if not. Debian's python3 alone, without the release machinery, which is not
there.
"""

import subprocess
import sys
from pathlib import Path

from cyclonedx.schema import SchemaVersion
from cyclonedx.validation.json import JsonStrictValidator

LIBRARY = "python3-cyclonedx-lib"


def main() -> int:
    name, version = sys.argv[1], sys.argv[2]
    library = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version}", LIBRARY], capture_output=True, text=True
    ).stdout
    by = f"{LIBRARY} {library}'s JsonStrictValidator, CycloneDX {version}"
    validator = JsonStrictValidator(SchemaVersion.from_version(version))
    said = validator.validate_str((Path("/work") / name).read_text(encoding="utf-8"))
    if said is not None:
        # The schema's own error: what is wrong, and where in the document.
        error = said.data
        where = "/".join(str(step) for step in getattr(error, "absolute_path", []))
        print(f"{name}: not valid, by {by}: {getattr(error, 'message', error)} at /{where}")
        return 1
    print(f"{name}: valid, by {by}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
