#!/usr/bin/env bash
# The Windows archives and installers: scripts/package builds them from the
# mingw presets; each archive holds the program, a README.txt with CRLF line
# ends and the licence texts; each program imports only DLLs that every
# Windows has, and no function that Windows Vista lacks, and carries its
# icon; each installer is for its processor, per user without elevation by
# default, holds the archive's program and licences and registers through
# HKMU rows; and the x86_64 program runs under wine64 (the build tree's
# prefix) with --version. (package-msi.sh installs the installers.) Prints
# "N passed, N failed".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
OUT=$ROOT/build/package
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# check and summary
source "$ROOT/scripts/lib/checks.bash"

# DLLs of Windows itself (lower case); anything else would have to ship
# beside the program.
SYSTEM_DLLS=(
  advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dwmapi.dll gdi32.dll
  iphlpapi.dll kernel32.dll msvcrt.dll normaliz.dll ntdll.dll ole32.dll oleaut32.dll
  secur32.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll version.dll
  winhttp.dll wldap32.dll ws2_32.dll
)

only_system_dlls() {
  local objdump=$1 exe=$2 dll bad=0
  local imports
  imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [[ -n $imports ]] || { echo "no imports found"; return 1; }
  while IFS= read -r dll; do
    if [[ " ${SYSTEM_DLLS[*]} " == *" ${dll,,} "* ]]; then
      echo "system: $dll"
    else
      echo "NOT A SYSTEM DLL: $dll"
      bad=1
    fi
  done <<<"$imports"
  ((bad == 0))
}

# Functions of Windows 7 and later of the kinds this program uses (window
# messages, DPI, threads, time, files); with them imported the program would
# not load on Vista at all. The ones the sources look up at run time (by
# name, for GetProcAddress) are added: they are looked up because older
# systems lack them.
LATER_THAN_VISTA=(
  ChangeWindowMessageFilterEx GetDpiForWindow GetDpiForSystem GetSystemMetricsForDpi
  SystemParametersInfoForDpi AdjustWindowRectExForDpi EnableNonClientDpiScaling
  SetProcessDpiAwarenessContext SetThreadDpiAwarenessContext SetProcessDpiAwareness
  GetDpiForMonitor GetSystemTimePreciseAsFileTime SetThreadDescription GetThreadDescription
  TryAcquireSRWLockExclusive TryAcquireSRWLockShared GetActiveProcessorCount
  GetCurrentProcessorNumberEx CreateFile2 SetDefaultDllDirectories AddDllDirectory
  WaitOnAddress WakeByAddressSingle WakeByAddressAll GetOverlappedResultEx
  RaiseFailFastException PathCchCombine PathCchAppend BCryptHash
)
mapfile -t LOOKED_UP < <(grep -rhoE '(GetProcAddress\([^;]*|User32Function<[^>]*>\()"[A-Za-z0-9_]+"' \
  "$ROOT/src" | grep -oE '"[A-Za-z0-9_]+"$' | tr -d '"' | sort -u)

vista_functions_only() {
  local objdump=$1 exe=$2 name bad=0
  local imports
  imports=$("$objdump" -p "$exe" | sed -n '/The Import Tables/,/^The /p' |
    sed -n 's/^\t[0-9a-f]*\t *[0-9]* *\([A-Za-z_][A-Za-z0-9_]*\)$/\1/p')
  [[ -n $imports ]] || { echo "no imported functions found"; return 1; }
  for name in "${LATER_THAN_VISTA[@]}" "${LOOKED_UP[@]}"; do
    if grep -qxF "$name" <<<"$imports"; then
      echo "IMPORTED, BUT NOT IN WINDOWS VISTA: $name"
      bad=1
    fi
  done
  ((bad == 0))
}

contents_are() {
  local zip=$1 name=$2
  unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort >"$WORK/list"
  printf '%s\n' "$name/README.txt" "$name/licences/curl.txt" "$name/licences/libzip.txt" \
    "$name/licences/mingw-w64-runtime.txt" "$name/licences/nghttp2.txt" \
    "$name/licences/pugixml.txt" \
    "$name/licences/zlib.txt" "$name/qeva-launcher.exe" | LC_ALL=C sort >"$WORK/want"
  diff "$WORK/want" "$WORK/list"
}

# Every line ends in CR LF, and the text says how to register and where the
# cache and the logs are.
readme_is_windows_text() {
  local readme=$1
  ! grep -qv $'\r$' "$readme" &&
    grep -q '/REGSERVER' "$readme" && grep -q '/REGUSER' "$readme" &&
    grep -q '/UNREGSERVER' "$readme" && grep -q 'LOCALAPPDATA' "$readme" &&
    grep -q 'event log' "$readme"
}

version_under_wine() {
  local exe=$1 want=$2 prefix=$ROOT/build/mingw-x86_64/wineprefix
  "$ROOT/scripts/wine-run" "$prefix" "$exe" --version >"$WORK/version.txt" 2>/dev/null
  local rc=$?
  cat "$WORK/version.txt"
  # The first line names the version; the trusted keys follow.
  ((rc == 0)) && [[ $(tr -d '\r' <"$WORK/version.txt" | head -n1) == "$want" ]] &&
    grep -q '^Trusted key: ' "$WORK/version.txt"
}

# The installer's summary and tables, read with msitools: its processor,
# per user by default and no elevation asked (Word Count 10: compressed, no
# privileges needed; no ALLUSERS property), its version, the eleven rows of
# the registration under root -1 (HKMU), and the archive's files inside.
msi_is_right() {
  local msi=$1 template=$2 version=$3 dir=$4 suminfo
  suminfo=$(msiinfo suminfo "$msi") || return 1
  grep -qxF "Template: $template;1033" <<<"$suminfo" || { echo "$suminfo"; return 1; }
  grep -qx 'Source: 10 (a)' <<<"$suminfo" || { echo "$suminfo"; return 1; }
  msiinfo export "$msi" Property | tr -d '\r' >"$WORK/property" || return 1
  ! grep -q '^ALLUSERS' "$WORK/property" &&
    grep -qxF "ProductVersion	$version" "$WORK/property" || { cat "$WORK/property"; return 1; }
  [[ $(msiinfo export "$msi" Registry | awk -F'\t' 'NR > 3 && $2 == -1' | wc -l) == 11 ]] ||
    { msiinfo export "$msi" Registry; return 1; }
  rm -rf "$WORK/msi"
  mkdir -p "$WORK/msi"
  msiextract -C "$WORK/msi" "$msi" >/dev/null || return 1
  # Below the folder msiextract names after the install directory's parent.
  local exe
  exe=$(find "$WORK/msi" -name qeva-launcher.exe)
  [[ -f $exe ]] && cmp "$exe" "$dir/qeva-launcher.exe" &&
    diff -r "$(dirname "$exe")/licences" "$dir/licences"
}

# The version resource's strings as Explorer's properties show them.
version_strings_are() {
  local exe=$1 version=$2 strings name want
  strings=$(strings -el "$exe")
  for want in "ProductName=Qeva Launcher" "FileDescription=Qeva Launcher" \
    "CompanyName=Qeva Launcher developers" "LegalCopyright=Copyright (C) 2026 Qeva Launcher developers" \
    "FileVersion=$version" "ProductVersion=$version"; do
    name=${want%%=*}
    [[ $(grep -A1 -x "$name" <<<"$strings" | sed -n 2p) == "${want#*=}" ]] ||
      { echo "$name is not '${want#*=}'"; return 1; }
  done
}

# The icon group the registry's DefaultIcon names as ",0", with the sizes
# from 16 to 256 px.
has_icon() {
  local list
  list=$(wrestool -l "$1") || return 1
  echo "$list"
  [[ $(grep -c -- '--type=14 ' <<<"$list") == 1 ]] && grep -q -- '--type=14 --name=1 ' <<<"$list" &&
    [[ $(grep -c -- '--type=3 ' <<<"$list") -ge 8 ]]
}

check "scripts/package builds the two archives and installers" "$ROOT/scripts/package" win
for entry in mingw-i686:i686-w64-mingw32:win32 mingw-x86_64:x86_64-w64-mingw32:win64; do
  IFS=: read -r preset triplet platform <<<"$entry"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$ROOT/build/$preset/CMakeCache.txt")
  name=qeva-launcher-$version-$platform
  zip=$OUT/$name.zip
  if [[ ! -f $zip ]]; then
    check "$name.zip exists" false
    continue
  fi
  rm -rf "$WORK/unpacked"
  unzip -q "$zip" -d "$WORK/unpacked"
  dir=$WORK/unpacked/$name
  check "$name.zip holds the program, README.txt and the licences" contents_are "$zip" "$name"
  check "$name: README.txt is Windows text and says what it must" \
    readme_is_windows_text "$dir/README.txt"
  case $platform in
    win32) format='PE32 executable (GUI) Intel 80386' ;;
    win64) format='PE32+ executable (GUI) x86-64' ;;
  esac
  check "$name: the program is a $format" \
    bash -c "file -b '$dir/qeva-launcher.exe' | grep -qF '$format'"
  check "$name: the program imports only system DLLs" \
    only_system_dlls "$triplet-objdump" "$dir/qeva-launcher.exe"
  check "$name: the program imports no function that Windows Vista lacks" \
    vista_functions_only "$triplet-objdump" "$dir/qeva-launcher.exe"
  check "$name: the program carries its icon" has_icon "$dir/qeva-launcher.exe"
  check "$name: its version resource names product, description, company and copyright" \
    version_strings_are "$dir/qeva-launcher.exe" "$version"
  case $platform in
    win32) template=Intel ;;
    win64) template=x64 ;;
  esac
  if [[ -f $OUT/$name.msi ]]; then
    check "$name.msi: for $template, per user without elevation, the archive's files" \
      msi_is_right "$OUT/$name.msi" "$template" "$version" "$dir"
  else
    check "$name.msi exists" false
  fi
  if [[ $platform == win64 ]]; then
    if [[ -x ${QEVA_WINE64:-/usr/lib/wine/wine64} ]] || command -v wine64 >/dev/null; then
      check "$name: --version under wine64" \
        version_under_wine "$dir/qeva-launcher.exe" "Qeva Launcher v$version for win64"
    else
      echo "skipped: $name --version (no wine64 here)"
    fi
  fi
done

summary
