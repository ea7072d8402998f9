#!/usr/bin/env bash
# The Debian development-suite root that CPython 3.14 and 3.15 and MySQL 9.7 run from:
#   bash scripts/sid-root.sh            make it when missing, else check and mend it
#   bash scripts/sid-root.sh --unmount  unmount whatever is mounted inside it here (by hand, or
#                                       by a run of an older version of these scripts)
#   bash scripts/sid-root.sh --remove   unmount everything inside it, then delete it (refused
#                                       while a run uses it)
#
# Runs as root. The root lives outside any clone, at /var/lib/quorvalentiscade/sid-root unless
# QUORVALENTISCADE_SID_ROOT names another directory, and is kept between runs: a run on an
# existing root only adds what is missing. It is made with `debootstrap --variant=minbase sid`
# from the Debian mirror the host's own apt sources name (QUORVALENTISCADE_SID_MIRROR overrides),
# and the package versions it holds are written to /etc/quorvalentiscade-packages inside it and
# printed. /proc, /dev, /dev/pts, /dev/shm and the clone (at the same path) are mounted in it,
# in the mount namespace of the run (private_mounts in common.sh): the test command, the demo and
# this script run in one of their own, so nothing stays mounted after them, and the runs of
# several clones never see each other's mounts.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo_root=$PWD
log_tag=sid-root.sh
source scripts/common.sh

action=ensure
case ${1:-} in
    "") ;;
    --unmount) action=unmount ;;
    --remove) action=remove ;;
    *) die "unknown argument $1 (expected --unmount or --remove)" ;;
esac
[[ $(id -u) -eq 0 ]] || die "the root is made and mounted by root; run this as root"
# Making and mending mounts what apt needs inside: in this run's own namespace, unless a caller's.
[[ $action != ensure ]] || private_mounts "$repo_root/scripts/sid-root.sh"

root=$sid_root
mkdir -p "$(dirname "$root")"
# One run at a time per root: test runs of several clones may share it.
exec 9>"$root.lock"
flock 9
packages=(python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
          mysql-server-core g++ cmake ninja-build git valgrind ca-certificates
          # what the host's MariaDB server (unpacked under /opt/mariadb) links against
          libpcre2-8-0 libcrypt1 liburing2 libnuma1 libsystemd0 zlib1g libssl3t64 libstdc++6)
# What the root takes from the host's Debian release: its MariaDB server, unpacked, not installed
# (sid's own mariadb-server-core conflicts with mysql-server-core), and the libaio that it was
# linked against (sid renamed the library libaio.so.1t64, so nothing in the root provides
# libaio.so.1; the host's copy goes into /opt/mariadb's own library directory).
mariadb_debs=(mariadb-server-core mariadb-client-core libaio1)
mariadb_dir=/opt/mariadb
mariadb_libdir=$mariadb_dir/usr/lib/x86_64-linux-gnu
versions_file=/etc/quorvalentiscade-packages

# Mount points below the root, deepest first.
mounts_inside() {
    awk -v root="$root" '$5 == root || index($5, root "/") == 1 {print $5}' /proc/self/mountinfo |
        sort -r
}

unmount_all() {
    local point tries
    for tries in 1 2 3; do
        for point in $(mounts_inside); do
            umount "$point" 2>/dev/null || umount --lazy "$point" 2>/dev/null || true
        done
        [[ -n $(mounts_inside) ]] || return 0
    done
    die "still mounted inside $root: $(mounts_inside | xargs)"
}

# Whether two paths show the same directory (same device and inode).
same_dir() { [[ $(stat -c %d:%i "$1" 2>/dev/null) == $(stat -c %d:%i "$2" 2>/dev/null) ]]; }

# Binds host directory $1 at the same path inside the root, unless the root shows it there
# already (mounted earlier in this run's namespace, or inherited from the host's: by hand, e.g.
# /work as a whole, or by the run of an older version of these scripts). What is mounted there
# and shows something else is stale, and is unmounted first (in this namespace only): a clone
# deleted and made again at the same path (as CI's is) leaves a mount of the deleted directory,
# in which nothing can be created, and a /dev/pts mounted in another namespace is not this one's.
bind_once() {
    local target=$root$1
    mkdir -p "$target"
    while ! same_dir "$1" "$target"; do
        if ! mountpoint -q "$target"; then
            mount --bind "$1" "$target"
            return
        fi
        umount --lazy "$target"
        log "unmounted a stale mount at $target"
    done
}

mount_all() {
    bind_once /proc
    bind_once /dev
    bind_once /dev/pts
    bind_once /dev/shm
    # The clone at its own path, so that a venv made inside points where it points outside.
    bind_once "$repo_root"
}

case $action in
    unmount)
        unmount_all
        log "nothing is mounted inside $root"
        exit 0
        ;;
    remove)
        [[ -d $root ]] || { log "$root does not exist"; exit 0; }
        # Every run that uses the root holds this lock shared (private_mounts).
        exec 8>>"$root.users"
        flock --exclusive --nonblock 8 ||
            die "a run is using $root (it holds $root.users); remove it once the run has ended"
        unmount_all
        rm -rf --one-file-system "$root"
        log "removed $root"
        exit 0
        ;;
esac

# The mirror of the host's apt sources (one-line or deb822 form), security archives aside.
host_mirror() {
    {
        grep -hsE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
            awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) {print $i; break}}'
        grep -hsE '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources |
            awk '{for (i = 2; i <= NF; i++) print $i}'
    } | grep -v security | grep -E '/debian/?$' | head -1
}

start=$(now_ms)
export DEBIAN_FRONTEND=noninteractive
mirror=${QUORVALENTISCADE_SID_MIRROR:-$(host_mirror)}
mirror=${mirror:-http://deb.debian.org/debian}

host_apt_install() {
    apt-get update -q </dev/null
    apt-get install -y -q --no-install-recommends "$@" </dev/null
}

if [[ ! -x $root/usr/bin/apt-get ]]; then
    PATH="$PATH:/usr/sbin" command -v debootstrap >/dev/null || host_apt_install debootstrap
    # Made next to its final place and moved there whole, so that an interrupted run leaves no
    # half root at the path the scripts take for a made one.
    partial=$root.partial
    if [[ -d $partial ]]; then
        root=$partial unmount_all
        rm -rf --one-file-system "$partial"
    fi
    mkdir -p "$(dirname "$root")"
    log "making the root from $mirror (debootstrap --variant=minbase sid $root)"
    PATH="$PATH:/usr/sbin" debootstrap --variant=minbase sid "$partial" "$mirror" </dev/null \
        >"$(dirname "$root")/debootstrap.log" 2>&1 ||
        { tail -30 "$(dirname "$root")/debootstrap.log" >&2; die "debootstrap failed"; }
    rmdir "$root" 2>/dev/null || true
    mv "$partial" "$root"
    log "debootstrap done in $(fmt_ms $(($(now_ms) - start)))"
fi

# --- configuration, checked and mended on every run --------------------------------------------
write_if_different() {  # file content
    local file=$root$1
    if [[ ! -f $file || $(<"$file") != "$2" ]]; then
        mkdir -p "$(dirname "$file")"
        printf '%s\n' "$2" >"$file"
        log "wrote $1"
    fi
}
write_if_different /etc/apt/sources.list "deb $mirror sid main"
# The suite's Release file outlives its Valid-Until date.
write_if_different /etc/apt/apt.conf.d/99no-valid-until 'Acquire::Check-Valid-Until "false";'
# No package's scripts start a service: the tests run servers of their own.
write_if_different /usr/sbin/policy-rc.d $'#!/bin/sh\nexit 101'
chmod 755 "$root/usr/sbin/policy-rc.d"
# The root's own trust store lacks what the package index needs on these machines, so the host's
# bundle is copied in (a copy: a certificate hook run inside must not rewrite the host's store)
# and every command run inside is pointed at it (in_root in common.sh).
[[ -f $host_ca_bundle ]] || die "the host has no CA bundle at $host_ca_bundle"
cmp -s "$host_ca_bundle" "$root$sid_root_ca_bundle" ||
    cp "$host_ca_bundle" "$root$sid_root_ca_bundle"
cmp -s /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null ||
    cp --remove-destination /etc/resolv.conf "$root/etc/resolv.conf"
write_if_different /etc/ld.so.conf.d/opt-mariadb.conf "$mariadb_libdir"

mount_all

# --- packages ------------------------------------------------------------------------------
missing=()
for package in "${packages[@]}"; do
    in_root dpkg-query -W -f '${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
        missing+=("$package")
done
if ((${#missing[@]})); then
    log "installing into the root: ${missing[*]}"
    in_root apt-get update -q </dev/null
    in_root apt-get install -y -q --no-install-recommends \
        -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
        "${missing[@]}" </dev/null
    in_root apt-get clean
fi

# --- MariaDB under /opt/mariadb ------------------------------------------------------------------
# The host's MariaDB release, the same the host jobs test against. Inside the root a server
# bootstraps and starts from there with (DATA a fresh directory):
#   /opt/mariadb/usr/bin/mariadb-install-db --no-defaults --basedir=/opt/mariadb/usr
#       --datadir=DATA --auth-root-authentication-method=socket --skip-test-db
#   /opt/mariadb/usr/sbin/mariadbd --no-defaults --basedir=/opt/mariadb/usr
#       --lc-messages-dir=/opt/mariadb/usr/share/mysql --datadir=DATA --socket=DATA/sock
#       --port=PORT --bind-address=127.0.0.1
# (plus --user=root when run as root). The server-core package ships no plugins, so there is no
# plugin directory to name. libaio.so.1 is found through /etc/ld.so.conf.d/opt-mariadb.conf, no
# LD_LIBRARY_PATH needed.
mariadb_version=$(dpkg-query -W -f '${Version}' mariadb-server-core 2>/dev/null || true)
if [[ -z $mariadb_version ]]; then
    host_apt_install mariadb-server
    mariadb_version=$(dpkg-query -W -f '${Version}' mariadb-server-core)
fi
if [[ $(cat "$root$mariadb_dir/version" 2>/dev/null) != "$mariadb_version" ]]; then
    log "unpacking the host's MariaDB $mariadb_version into $mariadb_dir"
    debs=$(mktemp -d)
    specs=()
    for deb in "${mariadb_debs[@]}"; do
        version=$(dpkg-query -W -f '${Version}' "$deb" 2>/dev/null || true)
        specs+=("$deb${version:+=$version}")
    done
    chown _apt "$debs" 2>/dev/null || true  # apt downloads as _apt where it can
    (cd "$debs" && apt-get download -q "${specs[@]}" </dev/null >&2) ||
        { rm -rf "$debs"; die "apt-get download ${specs[*]} failed"; }
    rm -rf "${root:?}$mariadb_dir"
    for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$root$mariadb_dir"
    done
    rm -rf "$debs"
    printf '%s\n' "$mariadb_version" >"$root$mariadb_dir/version"
fi
in_root ldconfig
in_root "$mariadb_dir/usr/sbin/mariadbd" --version >/dev/null ||
    die "the MariaDB server under $mariadb_dir does not run inside the root"

# --- what the root holds ---------------------------------------------------------------------
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
{
    printf '# made from %s; packages of the sid root, then the host MariaDB under %s\n' \
        "$mirror" "$mariadb_dir"
    in_root dpkg-query -W -f '${Package} ${Version}\n' "${packages[@]}" \
        python3-pip-whl libc6 2>/dev/null | sort -u || true
    printf 'opt-mariadb %s\n' "$mariadb_version"
} >"$listing"
if cmp -s "$listing" "$root$versions_file"; then
    log "root $root ready ($(fmt_ms $(($(now_ms) - start)))), its packages as before ($versions_file)"
else
    cp "$listing" "$root$versions_file"
    log "root $root ready ($(fmt_ms $(($(now_ms) - start)))); its packages ($versions_file):"
    sed 's/^/    /' "$root$versions_file" >&2
fi
