# Shared set-up of scripts/run and scripts/test (sourced, not run):
# installs the Debian packages that are missing, then configures and builds into build/.

VELLOMIR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Packages to build and run the program.
VELLOMIR_RUN_PACKAGES=(cmake g++ ninja-build pkg-config qt6-base-dev libssl-dev libcurl4-openssl-dev
                       nlohmann-json3-dev qtkeychain-qt6-dev fonts-ipafont-gothic)
# Further packages to build the Debian package (scripts/package): dpkg-shlibdeps, file for
# CPack, lintian to check the result.
VELLOMIR_PACKAGE_PACKAGES=(dpkg-dev file lintian)
# Further packages for the test suite.
VELLOMIR_TEST_PACKAGES=(libgtest-dev libgmock-dev python3 python3-aiosmtpd python3-dnslib swaks curl
                        clang libclang-rt-14-dev xvfb xauth openssl libnet-ssleay-perl
                        postfix dovecot-core openbox trayer xdotool x11-utils
                        dbus gnome-keyring python3-dbus python3-gi libsecret-tools mutt
                        "${VELLOMIR_PACKAGE_PACKAGES[@]}" desktop-file-utils appstream)

# The tests' Postfix where the machine's own is not installed: the package unpacked here, never
# installed, so that set-up neither replaces the machine's mail server (Exim on a default Debian
# system) nor gives it one. tests/e2e/mta.py and scripts/bench look here first.
VELLOMIR_PRIVATE_POSTFIX="${VELLOMIR_POSTFIX_ROOT:-/var/cache/vellomir/postfix}"

# package_installed NAME: true only when dpkg has NAME fully installed (a package removed but for
# its configuration files reads "deinstall ok config-files").
package_installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# private_postfix: true when the tests run Postfix from the private folder.
private_postfix() {
    ! package_installed postfix && [ -x "$VELLOMIR_PRIVATE_POSTFIX/usr/lib/postfix/sbin/master" ]
}

# unpack_postfix: downloads the Postfix package and unpacks it into the private folder, with the
# libraries it links and the users its daemons take (as root, after apt-get update).
unpack_postfix() {
    local download libraries=() dep
    download="$(mktemp -d)"
    chown _apt "$download" 2>/dev/null || true # apt fetches as its own user where it can
    (cd "$download" && apt-get download -qq postfix)
    for dep in $(dpkg-deb -f "$download"/postfix_*.deb Depends | tr ',' '\n' | sed -E 's/[|(].*//'); do
        [[ "$dep" == lib* ]] && ! package_installed "$dep" && libraries+=("$dep")
    done
    if [ ${#libraries[@]} -gt 0 ]; then
        apt-get install -y -qq --no-install-recommends "${libraries[@]}"
    fi
    echo "Unpacking Postfix into $VELLOMIR_PRIVATE_POSTFIX (not installed)"
    rm -rf "$VELLOMIR_PRIVATE_POSTFIX"
    mkdir -p "$VELLOMIR_PRIVATE_POSTFIX"
    dpkg-deb -x "$download"/postfix_*.deb "$VELLOMIR_PRIVATE_POSTFIX"
    rm -rf "$download"
    getent group postdrop >/dev/null || groupadd --system postdrop
    getent group postfix >/dev/null || groupadd --system postfix
    getent passwd postfix >/dev/null ||
        useradd --system -g postfix -d /var/spool/postfix -M -s /usr/sbin/nologin postfix
}

# ensure_packages NAME...: installs those not yet installed (one apt-get update, only when needed).
# Postfix is never installed: where the machine has none, it is unpacked into the private folder.
ensure_packages() {
    local missing=() pkg unpack=0
    for pkg in "$@"; do
        if [ "$pkg" = postfix ]; then
            package_installed postfix || private_postfix || unpack=1
        elif ! package_installed "$pkg"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && [ $unpack -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Set-up must run as root for this, then run this again:" >&2
        [ ${#missing[@]} -eq 0 ] || echo "  apt-get install -y ${missing[*]}" >&2
        [ $unpack -eq 0 ] || echo "  a private Postfix unpacked into $VELLOMIR_PRIVATE_POSTFIX" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
    [ $unpack -eq 0 ] || unpack_postfix
}

# build_vellomir program|all: builds into build/.
#   program: only the desktop program; a new build/ is configured without the test suite, so
#            neither GoogleTest nor the test programs are needed to start Vellomir.
#   all:     turns the test suite on in the same build/ and builds everything.
build_vellomir() {
    local dir="$VELLOMIR_ROOT/build" generator=()
    [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
    case "$1" in
    program)
        if [ ${#generator[@]} -gt 0 ]; then
            cmake -S "$VELLOMIR_ROOT" -B "$dir" "${generator[@]}" -DVELLOMIR_BUILD_TESTS=OFF
        fi
        cmake --build "$dir" --parallel "$(nproc)" --target vellomir
        ;;
    all)
        cmake -S "$VELLOMIR_ROOT" -B "$dir" "${generator[@]}" -DVELLOMIR_BUILD_TESTS=ON
        cmake --build "$dir" --parallel "$(nproc)"
        ;;
    *)
        echo "build_vellomir: program or all" >&2
        return 2
        ;;
    esac
}
