#!/usr/bin/env bash
# Installs the Debian packages the build, the driver and the tests need, and generates the
# decimal-comma locale (de_DE.UTF-8) that the number-text test runs under. Does nothing
# that is already done.
set -euo pipefail
pkgs=(cmake ninja-build pkgconf g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      socat tmux python3 procps libmodbus-dev mbpoll python3-pymodbus python3-serial python3-gammu locales
      lua5.4)
locale_name=de_DE.UTF-8

SUDO=""
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    SUDO=none
  fi
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# locale -a spells the name in lower case without the dash: de_DE.utf8.
have_locale() { locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; }

if [ "$SUDO" = none ]; then
  # Not root and no sudo: say what is needed instead of failing on the first command.
  status=0
  if ((${#missing[@]})); then
    echo "deps.sh: not root and no sudo; as root, install: apt-get install ${missing[*]}" >&2
    status=1
  fi
  if ! have_locale; then
    echo "deps.sh: the test locale $locale_name is missing; as root, run:" \
         "sed -i 's/^# *$locale_name UTF-8/$locale_name UTF-8/' /etc/locale.gen && locale-gen" >&2
    # Without it one test is skipped; everything else builds and runs.
  fi
  exit $status
fi

if ((${#missing[@]})); then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
if ! have_locale; then
  # Kept in /etc/locale.gen, so that a later locale-gen keeps it too.
  if grep -q "^# *$locale_name UTF-8" /etc/locale.gen 2>/dev/null; then
    $SUDO sed -i "s/^# *$locale_name UTF-8/$locale_name UTF-8/" /etc/locale.gen
  elif ! grep -q "^$locale_name UTF-8" /etc/locale.gen 2>/dev/null; then
    echo "$locale_name UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen
fi
