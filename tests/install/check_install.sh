#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree: the two programs and the help
# page, nothing else; the help page found from the programs' folder; and neither program taking
# an option that only tests or the screenshot tool have.
#
#   check_install.sh BUILD_DIR [HELP_PATH_CHECK]    (the second only when the window is built)
set -euo pipefail
build=$1
help_check=${2:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "check_install.sh: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
expected="bin/quilvorn-cli"
[[ -z $help_check ]] || expected=$'bin/quilvorn\nbin/quilvorn-cli\nshare/quilvorn/quilvorn-help.html'
installed=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
[[ $installed == "$expected" ]] || fail "installed files differ: $(echo $installed)"

# A usage error exits 2; a test flag must be one, wherever it stands.
refused() { # expected-text program arguments...
  local text=$1 status=0 err
  shift
  err=$("$@" 2>&1 >/dev/null) || status=$?
  [[ $status == 2 && $err == *"$text"* ]] || fail "$* was not refused (status $status): $err"
}
cli=$prefix/bin/quilvorn-cli
"$cli" --help >/dev/null || fail "quilvorn-cli --help failed"
for flag in --sys-root --dev-root --cycle-pause-ms; do
  refused "$flag" "$cli" diagnose /dev/null "$flag" 0
  refused "$flag" "$cli" qtest /dev/null "$flag" 0
  refused "$flag" "$cli" "$flag" 0 diagnose /dev/null
done

[[ -n $help_check ]] || exit 0
export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$prefix/config
for flag in --sys-root --dev-root --screenshot --diagnose-shots; do
  refused "Unknown option" "$prefix/bin/quilvorn" "$flag" "$prefix"
done
cp "$help_check" "$prefix/bin/"
"$prefix/bin/$(basename "$help_check")" >/dev/null || fail "the installed program cannot find its help page"
