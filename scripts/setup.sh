#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run.
# Idempotent: asks apt only for what is missing, and updates the package
# lists at most once, right before the first install.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache
  clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev rapidjson-dev libssl-dev openssl
  libturbojpeg0-dev libpng-dev libqrencode-dev
  # the X11 desktop backend: Xlib extensions, the accessibility bus client
  libx11-dev libxext-dev libxcomposite-dev libxdamage-dev libxfixes-dev
  libxtst-dev libxrender-dev libatspi2.0-dev
  # the tray panel and the demo application
  libgtk-3-dev libayatana-appindicator3-dev
  # the private virtual desktop (./dev desktop, X11 tests)
  xvfb xauth openbox xterm dbus-x11 at-spi2-core x11-utils
  # tests and benchmarks (node runs the web client's unit tests)
  libgtest-dev libgmock-dev libbenchmark-dev nodejs npm
  # browser test of the web client (headless, driven by playwright-core)
  chromium
)

# Node.js may come from another repository whose package bundles npm (and
# conflicts with Debian's): a working command counts as installed.
declare -A provides_command=([nodejs]=node [npm]=npm)

missing=()
for p in "${packages[@]}"; do
  if [ -n "${provides_command[$p]:-}" ] && command -v "${provides_command[$p]}" >/dev/null 2>&1; then
    continue
  fi
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "[setup] installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
