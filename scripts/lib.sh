# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail

QF_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QF_BUILD=${QF_BUILD:-$QF_ROOT/build}

qf_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

qf_install_packages() {
    local wanted missing=()
    wanted=$(grep -v '^\s*#' "$QF_ROOT/scripts/apt-packages.txt" | grep -v '^\s*$')
    for pkg in $wanted; do
        # node and npm may come from elsewhere on a developer machine
        if [ "$pkg" = nodejs ] && command -v node >/dev/null; then continue; fi
        if [ "$pkg" = npm ] && command -v npm >/dev/null; then continue; fi
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        qf_sudo apt-get update
        qf_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# The real codex and claude tools, pinned by tests/peers/package-lock.json.
qf_install_peers() {
    local dir=$QF_ROOT/tests/peers
    if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
        ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.qf-lock"; then
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
        cp "$dir/package-lock.json" "$dir/node_modules/.qf-lock"
    fi
}

# playwright-core for the page tests, pinned by apps/desktop/tests/pages/package-lock.json. It
# drives Debian's chromium; no browser is downloaded.
qf_install_page_tests() {
    local dir=$QF_ROOT/apps/desktop/tests/pages
    if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
        ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.qf-lock"; then
        (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
        cp "$dir/package-lock.json" "$dir/node_modules/.qf-lock"
    fi
}

# The OpenTelemetry JS protobuf root that decodes the metric export, pinned by
# libs/integration/tests/otlp_decoder/package-lock.json.
qf_install_otlp_decoder() {
    local dir=$QF_ROOT/libs/integration/tests/otlp_decoder
    if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
        ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.qf-lock"; then
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
        cp "$dir/package-lock.json" "$dir/node_modules/.qf-lock"
    fi
}

qf_build() {
    cmake -S "$QF_ROOT" -B "$QF_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$QF_BUILD" -j "$(nproc)"
}
