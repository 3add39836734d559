# Sourced by the test scripts: needpackages PACKAGE... installs with apt-get
# the Debian packages of the list that are not installed yet.
needpackages() {
    local p missing="" run=""
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
    done
    [ -n "$missing" ] || return 0
    echo "== installing:$missing"
    [ "$(id -u)" -eq 0 ] || run="sudo"
    $run apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $run apt-get install -y -qq --no-install-recommends $missing
}
