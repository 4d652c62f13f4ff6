#!/usr/bin/env bash
# pelvane-uitool end to end: the catalogue, locale resolution, byte formats and the stored
# language override, bad input included.
set -uo pipefail
tool=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expect STATUS EXPECTED_OUTPUT ARGS...
expect() {
  local status=$1 expected=$2; shift 2
  local out rc
  out=$("$tool" "$@" 2>/dev/null); rc=$?
  if [[ $rc -ne $status || "$out" != "$expected" ]]; then
    echo "FAIL: $* -> rc=$rc (want $status)"; echo "  got:  $out"; echo "  want: $expected"
    failures=$((failures + 1))
  fi
}

keys=$("$tool" keys)
[[ $(wc -l <<<"$keys") -eq 426 ]] || { echo "FAIL: keys gives $(wc -l <<<"$keys") lines"; failures=$((failures + 1)); }
[[ $(grep -c '^plain ' <<<"$keys") -eq 374 ]] || { echo "FAIL: plain key count"; failures=$((failures + 1)); }
grep -qx 'formatted transferDetailsVerifiedSavedWithItems text,text,int' <<<"$keys" ||
  { echo "FAIL: argument types of a formatted key"; failures=$((failures + 1)); }

expect 0 "Cancel" msg en_XA cancel
expect 0 "ملفان" msg ar transferFiles 2
expect 0 "21 файл" msg ru transferFiles 21
expect 0 "a  b (1000 files)" msg en_US transferFilesWithName "a  b" 1000
expect 0 "已从 Laptop 安全接收 3 个项目" msg zh-Hans transferCompletedReceivedSubtitle 3 Laptop
expect 0 "Enviando: x" msg pt_BR transferDetailsSendingChild x
expect 0 "A enviar: x" msg pt_PT transferDetailsSendingChild x
expect 1 "unknown_key noSuchKey" msg en noSuchKey
expect 1 "bad_arguments transferFiles" msg en transferFiles 3 4
expect 1 "bad_arguments transferFiles" msg en transferFiles 3x
expect 1 "bad_arguments settings" msg en settings extra
expect 1 'AppLocalizations.delegate failed to load unsupported locale "it_IT". This is likely an issue with the localizations generation tool. Please report this problem together with a sample program that shows it and the configuration of the catalogue generator that was used.' msg it_IT settings
expect 2 "" msg en
expect 2 "" nonsense

dump=$("$tool" dump zh_Hant_TW)
[[ $(head -1 <<<"$dump") == "locale_name=zh_Hant" && $(wc -l <<<"$dump") -eq 375 ]] ||
  { echo "FAIL: dump zh_Hant_TW"; failures=$((failures + 1)); }
grep -qx '{"key":"addressKindVpn","text":"VPN"}' <<<"$dump" || { echo "FAIL: dump line"; failures=$((failures + 1)); }

expect 0 "zh_Hant" resolve-locale zh_TW
expect 0 "zh_Hans" resolve-locale zh_SG
expect 0 "pt_BR" resolve-locale pt-PT
expect 0 "en" resolve-locale sv_SE
expect 0 "en_XA" resolve-locale en_XA

expect 0 "1,023 B" bytes en 1023
expect 0 "1.0 KiB" bytes en 1024
expect 0 "1.0 MiB" bytes en 1048576
expect 0 "1.0 GiB" bytes en 1073741824
expect 0 "0 B" bytes en -1
expect 0 "1,5 KiB" bytes de 1536
expect 2 "" bytes en lots

expect 0 "none" locale-pref "$work" get
expect 0 "pt-BR" locale-pref "$work" set ' PT-br '
expect 0 "pt-BR" locale-pref "$work" get
[[ $(cat "$work/locale_preference") == "pt-BR" ]] || { echo "FAIL: stored tag"; failures=$((failures + 1)); }
expect 1 "unsupported_locale en-US" locale-pref "$work" set en-US
expect 0 "none" locale-pref "$work" clear
[[ ! -e "$work/locale_preference" ]] || { echo "FAIL: clear left the file"; failures=$((failures + 1)); }
expect 2 "" locale-pref "$work" set

# The receive folder as the start-up prepares it, with the in-process host.
mkdir -p "$work/s1" "$work/d1"
expect 0 "receive_directory=$(realpath "$work/d1")/Pelvane
folder=Pelvane
policy=ask
album=true" receive-init --support "$work/s1" --downloads "$work/d1" --locale de_DE
printf 'Rename' >"$work/s1/receive-conflict-policy"
printf 'TRUE' >"$work/s1/receive-album"
printf '%s' "$work/d1/gone" >"$work/s1/receive-directory"
expect 0 "receive_directory=$(realpath "$work/d1")/Pelvane
folder=Pelvane
policy=ask
album=false
diagnostic saved_dir_unavailable errno=2" receive-init --support "$work/s1" --downloads "$work/d1"
printf 'skip' >"$work/s1/receive-conflict-policy"
printf ':bad' >"$work/s1/receive-folder-name"
mkdir -p "$work/chosen"
printf '%s' "$work/chosen" >"$work/s1/receive-directory"
expect 0 "receive_directory=$(realpath "$work/chosen")
folder=Pelvane
policy=skip
album=false
diagnostic folder_unsafe_saved" receive-init --support "$work/s1" --downloads "$work/d1"
expect 1 "failed message=receive_directory_unavailable" receive-init --support "$work/s1" --downloads ""
expect 2 "" receive-init --support "$work/s1"

name=$("$tool" device-name de_DE)
[[ "$name" =~ ^[^\ ]+er\ [^\ ]+$ ]] || { echo "FAIL: German device name '$name'"; failures=$((failures + 1)); }
name=$("$tool" device-name zh_Hant_TW)
[[ ${#name} -eq 4 ]] || { echo "FAIL: traditional Chinese name '$name'"; failures=$((failures + 1)); }
expect 2 "" device-name

if ((failures)); then echo "$failures failures"; exit 1; fi
echo "all passed"
