#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree: the two programs, the help
# page, the default pattern file, the desktop files, the manual pages and the copyright files,
# nothing else; the help page and the pattern file found from the programs' folder; both
# programs telling the version; and neither program taking an option that only tests or the
# screenshot tool have.
#
#   check_install.sh BUILD_DIR VERSION [HELP_PATH_CHECK]    (the last only when the window is built)
set -euo pipefail
build=$1
version=$2
help_check=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "check_install.sh: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
expected=(bin/quilvorn-cli share/doc/quilvorn/changelog.gz share/doc/quilvorn/copyright
  share/man/man1/quilvorn-cli.1.gz)
if [[ -n $help_check ]]; then
  expected+=(bin/quilvorn share/applications/quilvorn.desktop share/man/man1/quilvorn.1.gz
    share/metainfo/org.quilvorn.Quilvorn.metainfo.xml share/quilvorn/PATTERNS.TXT
    share/quilvorn/quilvorn-help.html share/icons/hicolor/scalable/apps/quilvorn.svg)
  for size in 16 22 24 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x$size/apps/quilvorn.png")
  done
fi
expected=$(printf '%s\n' "${expected[@]}" | sort)
installed=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
[[ $installed == "$expected" ]] || fail "installed files differ: $(diff <(echo "$expected") <(echo "$installed"))"

# The version, from the one place that sets it.
[[ $("$prefix/bin/quilvorn-cli" --version) == "quilvorn-cli $version" ]] || fail "quilvorn-cli --version"
[[ -z $help_check || $("$prefix/bin/quilvorn" --version) == "quilvorn $version" ]] ||
  fail "quilvorn --version"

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
for flag in --sys-root --dev-root --screenshot --diagnose-shots --capacity-shots; do
  refused "Unknown option" "$prefix/bin/quilvorn" "$flag" "$prefix"
done
cp "$help_check" "$prefix/bin/"
"$prefix/bin/$(basename "$help_check")" >/dev/null ||
  fail "the installed program cannot find its help page or its pattern file"
