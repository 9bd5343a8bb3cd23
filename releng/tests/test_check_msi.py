"""check-msi's readings of what Wine's reg and msiinfo write, and its verdicts on them."""

from __future__ import annotations

import pytest

from releng.windows import check_msi, make_msi, msitools
from releng.windows.check_msi import FOLDER, App

CODE = "{FC88699B-24D8-5397-AC72-D36B5405BEF3}"
OLDER = "{47959C2F-5116-559C-9154-F4FC68CCAFF6}"
BEFORE = "%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\system32\\wbem"
OURS = App(CODE, "feet_to_inches", "1.0.0", "The feet_to_inches authors", FOLDER)


def wine(*lines: str) -> str:
    """Output as Wine's reg writes it: a blank line first, CR LF, a blank line last."""
    return "\r\n".join(["", *lines, "", ""])


ENVIRONMENT = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\Environment"
UNINSTALL = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"


def entry(code: str, version: str, *more: str) -> list[str]:
    """An app's key as reg query /s lists it, trimmed to what matters."""
    return [
        f"{UNINSTALL}\\{code}",
        "    AuthorizedCDFPrefix    REG_SZ    ",
        "    Comments    REG_SZ    Converts a length in whole feet to inches.",
        "    DisplayName    REG_SZ    feet_to_inches",
        f"    DisplayVersion    REG_SZ    {version}",
        "    EstimatedSize    REG_DWORD    0x0",
        "    InstallLocation    REG_SZ    C:\\Program Files\\feet_to_inches\\",
        "    InstallSource    REG_SZ    Z:\\tmp\\dist\\",
        f"    ModifyPath    REG_EXPAND_SZ    MsiExec.exe /X{code}",
        "    Publisher    REG_SZ    The feet_to_inches authors",
        *more,
        "",
    ]


@pytest.mark.parametrize(
    "queried, value",
    [
        pytest.param(
            wine(ENVIRONMENT, f"    PATH    REG_EXPAND_SZ    {BEFORE};{FOLDER}", ""),
            f"{BEFORE};{FOLDER}",
            id="spaces-in-the-value",
        ),
        pytest.param(wine(ENVIRONMENT, "    PATH    REG_SZ    ", ""), "", id="empty"),
        pytest.param(
            wine(
                ENVIRONMENT, "    PATHEXT    REG_SZ    .COM;.EXE", "    Path    REG_SZ    C:\\x", ""
            ),
            "C:\\x",
            id="not-a-longer-name-and-any-case",
        ),
        pytest.param(
            wine(ENVIRONMENT, "    PATH    REG_DWORD    0x1", ""), None, id="not-a-string"
        ),
        pytest.param("reg: Unable to find the specified registry value\r\n", None, id="none"),
    ],
)
def test_reads_the_path_from_reg_query(queried: str, value: str | None) -> None:
    assert check_msi.reg_value(queried, "PATH") == value


def test_reads_our_apps_and_no_one_elses() -> None:
    queried = wine(
        f"{UNINSTALL}\\Wine Mono Runtime",
        "    DisplayName    REG_SZ    Wine Mono Runtime",
        "    DisplayVersion    REG_SZ    7.4.0",
        "",
        *entry(OLDER, "0.9.0"),
        # A key under ours ends our entry: what follows is not its.
        f"{UNINSTALL}\\{OLDER}\\Extra",
        "    Publisher    REG_SZ    someone else",
        "",
        *entry(CODE, "1.0.0", "    Version    REG_DWORD    0x1000000"),
    )
    assert check_msi.apps(queried) == [
        App(OLDER, "feet_to_inches", "0.9.0", "The feet_to_inches authors", FOLDER),
        OURS,
    ]
    assert check_msi.apps(wine(*entry(CODE, "1.0.0"))) == [OURS]
    assert check_msi.apps(wine(f"{UNINSTALL}\\Wine Mono Runtime")) == []


@pytest.mark.parametrize(
    "listed, fault",
    [
        ([OURS], None),
        ([], "they list: nothing"),
        ([OURS, OURS], f"they list: {OURS}\n{OURS}"),
        ([App(OLDER, "feet_to_inches", "1.0.0", OURS.publisher, FOLDER)], f"they list: {OLDER}|"),
        ([App(CODE, "feet_to_inches", "0.9.0", OURS.publisher, FOLDER)], "|0.9.0|"),
        ([App(CODE, "feet_to_inches", "1.0.0", "", FOLDER)], "1.0.0||C:"),
        ([App(CODE, "feet_to_inches", "1.0.0", OURS.publisher, FOLDER[:-1])], "authors|C:"),
    ],
)
def test_settings_must_list_the_version_once_under_its_code(
    listed: list[App], fault: str | None
) -> None:
    said = check_msi.apps_fault(listed, "1.0.0", CODE)
    if fault is None:
        assert said is None
    else:
        assert said is not None and said.startswith(
            "Settings' apps should list feet_to_inches 1.0.0 once, by The feet_to_inches"
            f" authors, in {FOLDER}, under {CODE}; "
        )
        assert fault in said


@pytest.mark.parametrize(
    "path, fault",
    [
        (f"{BEFORE};{FOLDER}", None),
        # Wine's msiexec leaves the separator of an entry it took out.
        (f"{BEFORE};;{FOLDER}", None),
        (f"{BEFORE};{FOLDER[:-1]}", "does not end with"),
        (f"{FOLDER};{BEFORE}", "does not end with"),
        (f"{BEFORE};{FOLDER};{FOLDER}", "should be what it was"),
        (f"%SystemRoot%\\system32;{FOLDER}", "should be what it was"),
        (f"{BEFORE};C:\\Tools;{FOLDER}", "should be what it was"),
    ],
)
def test_the_installed_path_is_the_one_before_then_the_folder(path: str, fault: str | None) -> None:
    said = check_msi.installed_path_fault(path, BEFORE)
    assert said is None if fault is None else said is not None and fault in said


@pytest.mark.parametrize(
    "path, fault, left",
    [
        (BEFORE, None, False),
        (f"{BEFORE};;", None, True),
        ("%SystemRoot%\\system32;;%SystemRoot%;%SystemRoot%\\system32\\wbem", None, True),
        (f"{BEFORE};{FOLDER}", "the system PATH should have the entries", False),
        ("%SystemRoot%\\system32;%SystemRoot%", "the system PATH should have the entries", False),
    ],
)
def test_removal_leaves_the_path_as_it_was(path: str, fault: str | None, left: bool) -> None:
    said = check_msi.removed_path_fault(path, check_msi.entries(BEFORE))
    assert said is None if fault is None else said is not None and fault in said
    assert check_msi.separator_left(path) == left


def test_removal_names_the_entries_it_wants() -> None:
    assert check_msi.removed_path_fault("C:\\a", ["C:\\a", "C:\\Tools"]) == (
        "the system PATH should have the entries C:\\a;C:\\Tools; again; it is: C:\\a"
    )


@pytest.mark.parametrize(
    "lower, version, below",
    [
        ("0.9.0", "1.0.0", True),
        ("1.0.0", "1.0.0", False),
        ("1.0.1", "1.0.0", False),
        ("2.0.0", "1.9.9", False),
        # Numbers, not strings: 10 comes after 9.
        ("0.9.0", "0.10.0", True),
        ("0.10.0", "0.9.0", False),
        ("1.0.9", "1.0.10", True),
        ("9.0.0", "10.0.0", True),
        ("01.0.0", "1.0.0", False),
    ],
)
def test_the_lower_version_is_below_by_windows_installers_numbers(
    lower: str, version: str, below: bool
) -> None:
    assert check_msi.below(lower, version) == below


@pytest.mark.parametrize("lower", ["0.9", "0.9.0.1", "0.9.0-rc1", "v0.9.0", "256.0.0", ""])
def test_a_lower_version_that_is_no_version_is_refused(lower: str) -> None:
    with pytest.raises(make_msi.MakeError, match="is not MAJOR.MINOR.PATCH"):
        check_msi.below(lower, "1.0.0")


def test_reads_the_property_table_as_msiinfo_exports_it() -> None:
    exported = "\r\n".join(
        [
            "Property\tValue",
            "s72\tl0",
            "Property\tProperty",
            "ARPCOMMENTS\tConverts a length in whole feet to inches.",
            f"ProductCode\t{CODE}",
            "ProductVersion\t1.0.0",
            "SecureCustomProperties\tWIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED",
            "",
        ]
    )
    table = check_msi.properties(msitools.rows(exported))
    assert (table["ProductCode"], table["ProductVersion"]) == (CODE, "1.0.0")
    assert table["ARPCOMMENTS"] == "Converts a length in whole feet to inches."
    assert "ProductName" not in check_msi.properties(msitools.rows(""))


def test_reads_each_files_long_name_from_the_file_table() -> None:
    exported = "\r\n".join(
        [
            "File\tComponent_\tFileName\tFileSize\tVersion\tLanguage\tAttributes\tSequence",
            "s72\ts72\tl255\ti4\tS72\tS20\tI2\ti4",
            "File\tFile",
            "feet_to_inches.exe\tProgram\tfeet_to_inches.exe\t77312\t\t\t512\t1",
            # Keyed by a name of its own, and with a short name first.
            "THIRD_PARTY_LICENSES.txt\tLicenses\tTHIRD-~1.TXT|THIRD-PARTY-LICENSES.txt\t258510\t\t\t512\t4",
            "",
        ]
    )
    assert check_msi.file_names(msitools.rows(exported)) == [
        "feet_to_inches.exe",
        "THIRD-PARTY-LICENSES.txt",
    ]
