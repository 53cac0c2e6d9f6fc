#!/usr/bin/env bash
# The C# or Delphi declarations of docs/windows.md, taken from the doc's own
# code blocks, compiled with a small host (CsHost.cs with Mono's mcs;
# DelphiHost.pas with Free Pascal in Delphi mode, or in its Unicode Delphi
# mode, where string is UnicodeString and PChar is PWideChar) and run against
# libZRInterB2C.so and the gateway emulator on 127.0.0.1. On x86-64 Linux
# stdcall has no effect: the run checks names, argument types, buffer sizes
# and the GBK text; the calling convention is checked by the Wine suite.
# Usage: run_declarations.sh csharp|delphi|delphiunicode DOC LIBDIR GATEWAY
# Exit code: 0 passed, 1 failed, 77 skipped (compiler or code page missing;
# with CI=true that is a failure).
set -uo pipefail
lang=$1 doc=$2 libdir=$3 gateway=$4
here=$(cd "$(dirname "$0")" && pwd)
libdir=$(cd "$libdir" && pwd) || exit 1

# In CI (CI=true), whose machine runs scripts/deps.sh, a missing compiler is
# a failure rather than a skip.
skip() {
  echo "SKIPPED: $* (scripts/deps.sh installs it)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}

case $lang in
  csharp)
    command -v mcs >/dev/null && command -v mono >/dev/null || skip "mcs or mono not found: Debian package mono-mcs"
    heading='### C#' fence='```csharp'
    ;;
  delphi | delphiunicode)
    command -v fpc >/dev/null || skip "fpc not found: Debian package fp-compiler"
    heading='### Delphi' fence='```pascal'
    ;;
  *)
    echo "usage: run_declarations.sh csharp|delphi|delphiunicode DOC LIBDIR GATEWAY" >&2
    exit 1
    ;;
esac

work=$(mktemp -d)
source "$here/../common/gateway.sh"
trap 'stop_gateway; rm -rf "$work"' EXIT

# Every code block of that language in the section under the heading, each
# into a file of its own (block1, block2, ...), without its fences.
awk -v heading="$heading" -v fence="$fence" -v out="$work/block" '
  $0 == heading { in_section = 1; next }
  in_section && !in_block && /^#/ { exit }
  in_section && !in_block && $0 == fence { in_block = 1; ++n; next }
  in_block && $0 == "```" { in_block = 0; next }
  in_block { print > (out n) }' "$doc"
blocks=("$work"/block*)
if [ ! -s "${blocks[0]}" ]; then
  echo "FAILED: no $fence block under \"$heading\" in $doc"
  exit 1
fi

if [ "$lang" = csharp ]; then
  sources=()
  for b in "${blocks[@]}"; do
    mv "$b" "$b.cs"
    sources+=("$b.cs")
  done
  if ! mcs -warnaserror+ -out:"$work/CsHost.exe" "${sources[@]}" "$here/CsHost.cs" >"$work/compile.out" 2>&1; then
    cat "$work/compile.out"
    echo "FAILED: the C# declarations of the doc do not compile with the host"
    exit 1
  fi
  # The DLL's name maps to this build's Linux library, as Mono's dllmap does.
  cat >"$work/CsHost.exe.config" <<CONFIG
<configuration>
  <dllmap dll="ZRInterB2C.dll" target="$libdir/libZRInterB2C.so" />
</configuration>
CONFIG
  host=(mono "$work/CsHost.exe")
else
  # The declarations as the interface of a unit, the way a Delphi program
  # takes them in; the mode comes from the command line.
  {
    printf 'unit ZRInterB2C;\n\ninterface\n\n'
    cat "${blocks[@]}"
    printf '\nimplementation\n\nend.\n'
  } >"$work/ZRInterB2C.pas"
  # external 'ZRInterB2C.dll' links -lZRInterB2C.dll: that name for this
  # build's libZRInterB2C.so, found again at run time through the rpath.
  mkdir -p "$work/lib"
  ln -s "$libdir/libZRInterB2C.so" "$work/lib/libZRInterB2C.dll.so"
  mode=-Mdelphi
  [ "$lang" = delphiunicode ] && mode=-Mdelphiunicode
  if ! fpc "$mode" -Sew -vw -FE"$work" -FU"$work" -Fu"$work" -Fl"$work/lib" -k-rpath="$libdir" \
      "$here/DelphiHost.pas" >"$work/compile.out" 2>&1; then
    cat "$work/compile.out"
    echo "FAILED: the Delphi declarations of the doc do not compile with the host"
    exit 1
  fi
  host=("$work/DelphiHost")
fi

# Chinese text both ways: the answer repeats field 7 of the request and adds
# its own; pushes carry Chinese text too.
start_gateway --user C001:pw --default-answer '{3}|Y|{7}|已受理' \
  --push-rate 20 --push-text 'B|0|0|12345|1|行情推送' || exit 1
mkdir -p "$work/log"
(cd "$work" && LogDir="$work/log" timeout 60 "${host[@]}" "$port")
rc=$?
stop_gateway
[ $rc -eq 0 ] || { echo "the host exited with $rc; the emulator said:"; cat "$work/gateway.out"; }
[ $rc -eq 77 ] && [ "${CI:-}" = true ] && exit 1
exit $rc
