from __future__ import annotations

import re
from pathlib import Path

import pytest

from releng.__main__ import main
from releng.lib import ROOT
from releng.windows import msi_codes

WXS = (ROOT / "packaging" / "windows" / "feet_to_inches.wxs").read_text(encoding="utf-8")
UPGRADE_CODE = re.findall(r'UpgradeCode="([0-9A-F-]+)"', WXS)[0]


def test_1_0_0_keeps_the_product_code_it_was_released_with(
    capsys: pytest.CaptureFixture[str],
) -> None:
    # Windows Installer knows an installed version by it: a new one for the
    # same version would leave 1.0.0 installed beside its own upgrade.
    assert main(["windows", "msi-codes", UPGRADE_CODE, "1.0.0"]) == 0
    product, package = capsys.readouterr().out.split()
    assert product == "FC88699B-24D8-5397-AC72-D36B5405BEF3"
    assert package != product


def test_the_package_code_follows_the_files_and_the_product_code_the_version(
    tmp_path: Path,
) -> None:
    one, other = tmp_path / "one", tmp_path / "other"
    one.write_bytes(b"program")
    other.write_bytes(b"program, rebuilt")
    built = msi_codes.codes(UPGRADE_CODE, "1.0.0", [one])
    rebuilt = msi_codes.codes(UPGRADE_CODE, "1.0.0", [other])
    newer = msi_codes.codes(UPGRADE_CODE, "1.0.1", [one])
    assert built == msi_codes.codes(UPGRADE_CODE, "1.0.0", [tmp_path / "one"])
    assert rebuilt[0] == built[0] and rebuilt[1] != built[1]
    assert newer[0] != built[0] and newer[1] != built[1]
