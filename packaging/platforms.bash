# shellcheck shell=bash
# Reads packaging/platforms for the scripts that source this file.

platforms_table=$(dirname "${BASH_SOURCE[0]}")/platforms

# platforms [FILE]: the platforms' names in the table's order; with FILE
# (deb, static, msi or zip), only those that FILE is made for.
platforms() {
    awk -v file="${1:-}" '!/^#/ && NF == 7 && (file == "" || index("," $6 ",", "," file ",")) { print $1 }' \
        "$platforms_table"
}

# platform NAME FIELD: one field (triplet, qemu, static, debian, files or gcc) of NAME's row.
platform() {
    local value
    value=$(awk -v name="$1" -v field="$2" '
        BEGIN { split("name triplet qemu static debian files gcc", names); for (i in names) column[names[i]] = i }
        !/^#/ && NF == 7 && $1 == name && field in column { print $column[field]; found = 1 }
        END { exit !found }' "$platforms_table") ||
        { echo "platforms: no field '$2' for '$1' in $platforms_table" >&2; return 1; }
    echo "$value"
}

# is_platform NAME [FILE]: whether NAME is a row (that FILE is made for).
is_platform() {
    [[ $'\n'$(platforms "${2:-}")$'\n' == *$'\n'"$1"$'\n'* ]]
}

# codename N: the codename of Debian N, as the archive names its suites.
codename() {
    case $1 in
    12) echo bookworm ;;
    13) echo trixie ;;
    *) echo "platforms: no codename known for Debian $1" >&2; return 1 ;;
    esac
}

# deb_release NAME: the Debian that builds NAME's .deb, the oldest of its
# releases, so that the one .deb installs on each of them.
deb_release() {
    local releases
    releases=$(platform "$1" debian) || return 1
    codename "${releases%%,*}"
}

# builds_here NAME: whether this machine's Debian has the cross compiler that
# builds NAME's files (its gcc), or another Debian's testbed must.
builds_here() {
    local version
    version=$(cat /etc/debian_version)
    [[ $(platform "$1" gcc) == "${version%%.*}" ]]
}
