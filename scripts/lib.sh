# Shared by the scripts: installing what is missing, and building.
# shellcheck shell=bash

CORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages the build, the tests and the demo need.
# appstream and man-db check the metainfo file and the manual page, systemd's systemd-analyze
# the user unit. libqt6sql6-sqlite is Qt SQL's SQLite driver, which the history is kept with;
# dbus-daemon gives the notification tests a private session bus; libssl-dev is the TLS of the
# IRC link, openssl makes the tests' certificates. prometheus-cpp-dev serves the metrics;
# prometheus (with promtool) checks them and the alert rules, and scrapes a watch end to end.
CORVANE_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libqt6sql6-sqlite fonts-dejavu-core
    ngircd xauth xvfb appstream man-db systemd dbus-daemon libssl-dev openssl prometheus-cpp-dev
    prometheus)

# Whether sudo can be used here: there, and either needing no password or asking for one on
# the terminal.
sudo_usable() {
    command -v sudo >/dev/null 2>&1 || return 1
    sudo -n true 2>/dev/null && return 0
    [ -t 0 ] && sudo -v
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# Installs the packages given that are not installed yet; asks for nothing when all are there.
# Without root and without a usable sudo it names them and the one command to run as root, and
# exits 1. Everything it says goes to standard error: the program's output stays its own.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] && ! sudo_usable; then
        {
            echo "These Debian packages are missing: ${missing[*]}"
            echo "Install them as root, then run this again:"
            echo "    apt-get install --no-install-recommends ${missing[*]}"
        } >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}" >&2
    # The IRC and ident servers are started by the tests themselves: keep the package scripts
    # from starting system daemons on the default ports.
    local made_policy=0
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        as_root sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
        made_policy=1
    fi
    local rc=0
    as_root apt-get update -q >&2 || rc=$?
    if [ $rc -eq 0 ]; then
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 || rc=$?
    fi
    if [ $made_policy -eq 1 ]; then
        as_root rm -f /usr/sbin/policy-rc.d
    fi
    return $rc
}

# Configures and builds into $1 (default build/), passing the rest to CMake; each
# `--target NAME` among them builds only that target instead of everything. A tree that is
# configured already is configured again only for options other than its last ones (the
# build itself reconfigures when a CMakeLists.txt changes). It holds a lock on the tree, so
# that two runs at once take turns, and writes everything to standard error.
build_tree() {
    local dir="${1:-$CORVANE_ROOT/build}"
    shift || true
    local configure=() targets=()
    while [ $# -gt 0 ]; do
        if [ "$1" = "--target" ] && [ $# -ge 2 ]; then
            targets+=(--target "$2")
            shift 2
        else
            configure+=("$1")
            shift
        fi
    done
    if [ -n "${CORVANE_BUILD_TYPE:-}" ]; then
        configure+=(-DCMAKE_BUILD_TYPE="$CORVANE_BUILD_TYPE")
    fi
    mkdir -p "$dir"
    local lock
    exec {lock}>"$dir/.corvane-build.lock"
    flock "$lock"
    local stamp="$dir/.corvane-configured" wanted=""
    [ ${#configure[@]} -gt 0 ] && wanted=$(printf '%s\n' "${configure[@]}")
    if [ ! -f "$dir/build.ninja" ] ||
        { [ -n "$wanted" ] && [ "$wanted" != "$(cat "$stamp" 2>/dev/null)" ]; }; then
        cmake -S "$CORVANE_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            "${configure[@]}" >&2
        printf '%s\n' "$wanted" >"$stamp"
    fi
    local rc=0
    cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >&2 || rc=$?
    exec {lock}>&-
    return $rc
}

# Whether something listens on TCP port $1 (needs iproute2's ss).
listening() { [ -n "$(ss -ltnH "sport = :$1" 2>/dev/null)" ]; }

# Starts a local network of three linked ngircd servers in $1 on free unprivileged ports,
# stopped by ngircd-net itself once process $2 has ended. Prints the hub's port.
start_demo_network() {
    local dir=$1 owner=$2 base try
    mkdir -p "$dir"
    for try in 1 2 3 4 5; do
        base=$((20000 + RANDOM % 12000))
        if "$CORVANE_ROOT/scripts/ngircd-net" start "$dir" "$base" --owner "$owner" >&2; then
            echo "$base"
            return 0
        fi
    done
    echo "could not start the local IRC network" >&2
    return 1
}

# A settings store in the folder $1 (used as XDG_CONFIG_HOME) that points at 127.0.0.1:$2,
# in the file $3 (registry.reg when not given); the other values get their defaults when the
# program starts.
write_demo_store() {
    local file="$1/corvane/${3:-registry.reg}"
    mkdir -p "$1/corvane"
    chmod 700 "$1/corvane"
    printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Corvane]\n"Server"="127.0.0.1"\n"Port"=dword:%08x\n' \
        "$2" >"$file"
    chmod 600 "$file"
}
