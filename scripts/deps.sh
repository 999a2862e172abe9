# Sourced by demo.sh and test.sh: the Debian packages Velmor needs, in two
# lists. Add a package to the first when building or running the suite needs
# it, to the second when a test starts to use a new client or peer server.
VELMOR_BUILD_PACKAGES="build-essential cmake ninja-build ccache libssl-dev libcrypt-dev python3"
VELMOR_TEST_PACKAGES="clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev curl swaks libnet-ssleay-perl openssl fetchmail dovecot-pop3d dnsmasq-base bind9-dnsutils util-linux postfix isync offlineimap3 neomutt tmux dovecot-imapd unbound dnsperf libbenchmark-dev inn2 slrn suck nginx-light lynx wget socat squid tinyproxy apache2-utils python3-pyftpdlib chromium wrk netcat-openbsd microsocks python3-dkim opendkim-tools openssh-server openssh-client lftp ftp"

# INN's set-up (the test peer of the news tests) fails on a machine whose
# name does not resolve to a full domain name, and again where newaliases
# fails because the mail system is installed without a configuration. When
# inn2 was among the packages asked for: the domain is set in inn.conf,
# /etc/aliases gets its usenet line (so the set-up leaves newaliases alone),
# and the unfinished set-ups run again. Any other failure stays a failure.
velmor_mend_inn2() {
  case " $missing " in *" inn2 "*) ;; *) return 1 ;; esac
  [ -f /etc/news/inn.conf ] || return 1
  if ! grep -q '^domain:[[:space:]]*[^[:space:]]' /etc/news/inn.conf; then
    $sudo sed -i '/^#*[[:space:]]*domain:/d' /etc/news/inn.conf
    echo 'domain: localdomain' | $sudo tee -a /etc/news/inn.conf >/dev/null
  fi
  grep -qs '^usenet:' /etc/aliases || echo 'usenet: root' | $sudo tee -a /etc/aliases >/dev/null
  $sudo env DEBIAN_FRONTEND=noninteractive dpkg --configure -a
}

# velmor_install_deps [test]: installs whatever of the build list (and with
# "test", of the test list) is missing, as root or through sudo. The test
# peers (Dovecot, Postfix, ...) run privately inside the tests: a package
# installed here starts no system service now, and none is left enabled to
# start at the next boot, where it would take the suite's ports.
velmor_install_deps() {
  packages=$VELMOR_BUILD_PACKAGES
  [ "${1:-}" = test ] && packages="$packages $VELMOR_TEST_PACKAGES"
  missing=""
  for package in $packages; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $package"
    fi
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Postfix is there for its test tools (smtp-sink, smtp-source): no mail
  # service of its own is set up.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections 2>/dev/null || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q
  made_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  before=$(mktemp)
  dpkg-query -W -f='${Package}\n' | sort >"$before"
  # shellcheck disable=SC2086
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing ||
    velmor_mend_inn2
  [ -z "$made_policy" ] || $sudo rm -f /usr/sbin/policy-rc.d
  # Every unit of a package this install added (asked for or pulled in, such
  # as dovecot-core) that its installation enabled is disabled again;
  # packages that were here before are left as they were.
  added=$(dpkg-query -W -f='${Package}\n' | sort | comm -13 "$before" -)
  rm -f "$before"
  # shellcheck disable=SC2086
  for unit in $(dpkg-query -L $added 2>/dev/null |
                sed -n 's#^/\(usr/\)\{0,1\}lib/systemd/system/\([^/@]*\.\(service\|socket\|timer\)\)$#\2#p' | sort -u); do
    if systemctl is-enabled --quiet "$unit" 2>/dev/null; then
      echo "Disabling $unit (installed for Velmor's tests, not as a service of this machine)"
      $sudo systemctl disable --quiet "$unit" 2>/dev/null || $sudo deb-systemd-helper disable "$unit" || true
    fi
  done
}
