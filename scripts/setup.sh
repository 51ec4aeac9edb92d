#!/usr/bin/env bash
# Installs every Debian package qivpeer needs to build, test and fuzz.
# Idempotent: does nothing (and prints nothing) when all packages are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev
  libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsecp256k1-dev
  libminiupnpc-dev libnatpmp-dev
  nftables iproute2
  miniupnpd-nftables  # the port-mapping lab's gateway (UPnP IGD and NAT-PMP)
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  nodejs npm
  chromium  # headless, for the bridge's test against a browser
  avahi-daemon avahi-utils dbus-daemon
  systemd lintian help2man
  libldns-dev  # the mDNS codec benchmark measures ours against it
  python3  # bench/run-all.sh prints its table with it
)

missing=()
for p in "${packages[@]}"; do
  # nodejs may come from another repository that already ships npm with it.
  if [[ $p == npm ]] && command -v npm >/dev/null 2>&1; then continue; fi
  if [[ $p == nodejs ]] && command -v node >/dev/null 2>&1; then continue; fi
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$p")
done

# Boost 1.74 headers conflict with 1.81; never pull them in.
if [[ $(dpkg-query -W -f='${db:Status-Status}' libboost1.74-dev 2>/dev/null || true) == installed ]]; then
  echo "setup: libboost1.74-dev is installed and conflicts with libboost1.81-dev; remove it first" >&2
  exit 1
fi

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  # avahi-daemon and miniupnpd are for the lab tests only, which run their
  # own inside a test network: neither may start (or stay enabled) on the
  # machine's own network when this script installs it.
  guard=""
  if [[ " ${missing[*]} " == *" avahi-daemon "* || " ${missing[*]} " == *" miniupnpd-nftables "* ]] &&
     [[ ! -e /usr/sbin/policy-rc.d ]]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$guard" >/dev/null
    $sudo chmod 755 "$guard"
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [[ -n $guard ]]; then
    $sudo rm -f "$guard"
    if command -v systemctl >/dev/null 2>&1; then
      $sudo systemctl disable --now avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
      $sudo systemctl disable --now miniupnpd.service >/dev/null 2>&1 || true
    fi
  fi
fi
