#!/usr/bin/env bash
# Installs the Debian package on this machine and checks it as a user finds it, then removes
# it again: lintian finds no errors; both programs tell the package's version and
# quilvorn-cli lists the drives, printing nothing but its own lines; the installed window
# shows under a virtual X server (a picture of the screen); on a first start its Diagnose page
# offers the shipped patterns and its log holds no error, while a pattern file of the user's
# that cannot be read is still reported; after `apt-get purge` no file of the package is left.
#
#   tools/package-check.sh [PACKAGE.deb] [SCREENSHOT-TOOL]
#
# As root on a Debian machine where the package is not installed yet. The package defaults to
# build/quilvorn_*.deb (tools/package.sh), the tool to the dev build's quilvorn-screenshot,
# built first when missing. The pattern list and the log are read by that tool, which runs the
# window of the same sources against the installed data files; the pictures land in
# build/package-check/.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() {
  echo "package-check.sh: $*" >&2
  exit 1
}
deb=${1:-$(ls build/quilvorn_*.deb 2>/dev/null | head -n1)}
tool=${2:-build/dev/tools/screenshot/quilvorn-screenshot}
[[ -n $deb && -f $deb ]] || fail "no package (tools/package.sh builds it)"
deb=$(realpath "$deb")
[[ $(id -u) == 0 ]] || fail "run me as root: I install and remove the package"
if dpkg-query -W -f='${Status}' quilvorn 2>/dev/null | grep -q 'ok installed'; then
  fail "quilvorn is installed already; remove it first, I purge what I install"
fi
if [[ ! -x $tool ]]; then
  tools/install-deps.sh
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "$(nproc)" --target quilvorn-screenshot
fi
tool=$(realpath "$tool")

needed=(lintian xvfb xauth x11-utils appstream desktop-file-utils man-db)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

out=build/package-check
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
xvfb_pid=
window_pid=
installed=0
cleanup() {
  for pid in $window_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quilvorn >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== lintian"
lintian --fail-on error --display-level '>=warning' --tag-display-limit 0 "$deb" | tee "$out/lintian.txt" ||
  fail "lintian reports errors"

echo "== install"
version=$(dpkg-deb -f "$deb" Version)
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$out/install.txt" 2>&1 ||
  { cat "$out/install.txt" >&2; fail "apt-get install failed"; }
dpkg -L quilvorn | sort >"$out/files.txt"

echo "== the programs"
# As a user who just installed it: a home of their own, no runtime directory (root's sessions
# often have none), in a folder without a pattern file.
home=$work/home
mkdir -p "$home"
run_as_new_user() {
  (cd "$home" && env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME HOME="$home" "$@")
}
expect_only() { # expected-stdout command...
  local expected=$1
  shift
  local stdout stderr
  stdout=$(run_as_new_user "$@" 2>"$work/stderr") || fail "$* failed: $(cat "$work/stderr")"
  stderr=$(cat "$work/stderr")
  [[ -z $stderr ]] || fail "$* printed on stderr: $stderr"
  [[ -z $expected || $stdout == "$expected" ]] || fail "$* printed '$stdout', not '$expected'"
  printf '%s\n' "$stdout"
}
expect_only "quilvorn-cli $version" quilvorn-cli --version
expect_only "quilvorn $version" quilvorn --version
expect_only "" quilvorn-cli list
man -w quilvorn >/dev/null && man -w quilvorn-cli >/dev/null || fail "a manual page is missing"
desktop-file-validate /usr/share/applications/quilvorn.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.quilvorn.Quilvorn.metainfo.xml

echo "== the window"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
  sleep 0.1
done
[[ -s $work/display ]] || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display") QT_QPA_PLATFORM=xcb
runtime=$work/runtime
mkdir -m 0700 "$runtime"

# The installed program: its main window shows, and it prints nothing.
(cd "$home" && exec env -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$runtime" \
  /usr/bin/quilvorn >"$out/quilvorn.log" 2>&1) &
window_pid=$!
shown=0
for _ in $(seq 200); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Quilvorn"'; then
    shown=1
    break
  fi
  kill -0 "$window_pid" 2>/dev/null || break
  sleep 0.1
done
((shown)) || { cat "$out/quilvorn.log" >&2; fail "the installed program showed no main window"; }
sleep 1 # the first paint
xwininfo -name Quilvorn >"$work/xwininfo.txt"
grep -q 'Map State: IsViewable' "$work/xwininfo.txt" || fail "the main window is not shown"
width=$(awk '/Width:/ {print $2}' "$work/xwininfo.txt")
height=$(awk '/Height:/ {print $2}' "$work/xwininfo.txt")
((width >= 400 && height >= 300)) || fail "the main window is only ${width}x$height"
XDG_RUNTIME_DIR="$runtime" "$tool" --grab-screen "$out/installed-window.png"
kill "$window_pid"
wait "$window_pid" 2>/dev/null || true
window_pid=
[[ ! -s $out/quilvorn.log ]] || fail "the installed program printed: $(cat "$out/quilvorn.log")"

# Its first start, seen by the tool from a bin/ folder beside the installed share/.
mkdir -p "$work/prefix/bin"
ln -s /usr/share "$work/prefix/share"
cp "$tool" "$work/prefix/bin/"
(cd "$home" && env -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$runtime" \
  "$work/prefix/bin/$(basename "$tool")" --screenshot "$out/first-start.png" --print-state) \
  >"$out/first-start.txt"
cat "$out/first-start.txt"
patterns=$(sed -n 's/^pattern: //p' "$out/first-start.txt" | paste -sd' ')
[[ $patterns == "RANDOM 0x00 0xFF 0x55 0xAA STAMPED" ]] || fail "the pattern list is '$patterns'"
grep -q '^log: info: Test patterns loaded OK\.$' "$out/first-start.txt" || fail "no 'Test patterns loaded OK.'"
! grep -q '^log: error:' "$out/first-start.txt" || fail "the log holds an error"
# A pattern file of the user's that cannot be read (a folder of that name) is still an error,
# which the shipped patterns do not hide.
mkdir "$home/PATTERNS.TXT"
(cd "$home" && env -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$runtime" \
  "$work/prefix/bin/$(basename "$tool")" --screenshot "$out/unreadable-patterns.png" --print-state) \
  >"$out/unreadable-patterns.txt"
patterns=$(sed -n 's/^pattern: //p' "$out/unreadable-patterns.txt" | paste -sd' ')
[[ $patterns == "RANDOM STAMPED" ]] || fail "with an unreadable pattern file the list is '$patterns'"
grep -q '^log: error: Test patterns loaded failed\.$' "$out/unreadable-patterns.txt" ||
  fail "an unreadable pattern file is not reported"
kill "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=

echo "== purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quilvorn >>"$out/install.txt" 2>&1 || fail "apt-get purge failed"
installed=0
left=()
while read -r path; do
  # Folders the package shares with others (/usr/bin, the icon theme) stay; its own go.
  if [[ -d $path && ! -L $path ]]; then
    [[ $path != */quilvorn ]] || left+=("$path")
  elif [[ -e $path || -L $path ]]; then
    left+=("$path")
  fi
done <"$out/files.txt"
((${#left[@]} == 0)) || fail "left behind after purge: ${left[*]}"
echo "package-check.sh: $(basename "$deb") installs, runs and purges cleanly"
