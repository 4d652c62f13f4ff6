#!/usr/bin/env bash
# pelvane-uitool seal, short-id, redact, usage, update, feedback and install-options against a
# python3 HTTPS fake service, and a package staged by the update client and installed by the
# built pelvane-update from a sealed install folder.
# Arguments: uitool pelvane-update key-label enc-prefix mac-prefix
set -euo pipefail
uitool=$1
installer=$2
label=$3
enc_prefix=$4
mac_prefix=$5
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-update-uitool-$$-XXXXXX")
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2> /dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: expected '$2', got '$1'"; }

for tool in openssl python3 zip; do
  command -v "$tool" > /dev/null || { [[ ${CI:-} == true ]] && fail "$tool missing"; echo "skipped: $tool missing"; exit 77; }
done

# ---- seal, short-id, redact, install-options: no service ----
sealed=$("$uitool" seal '{"a":1}')
expect_eq "$(printf %s "$sealed" | wc -c)" 88 "sealed length"
raw=$tmp/sealed.bin
printf %s "$sealed" | base64 -d > "$raw"
enc_key=$(printf %s "$enc_prefix$label" | openssl dgst -sha256 -hex | sed 's/.*= //')
mac_key=$(printf %s "$mac_prefix$label" | openssl dgst -sha256 -hex | sed 's/.*= //')
iv=$(head -c 16 "$raw" | xxd -p -c 64)
plain=$(tail -c +17 "$raw" | head -c 16 | openssl enc -d -aes-256-cbc -K "$enc_key" -iv "$iv")
expect_eq "$plain" '{"a":1}' "unsealed"
tag=$(head -c 32 "$raw" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$mac_key" -hex | sed 's/.*= //')
expect_eq "$tag" "$(tail -c 32 "$raw" | xxd -p -c 64)" "tag"
status=0; "$uitool" seal '[1]' > /dev/null 2>&1 || status=$?
expect_eq "$status" 1 "seal of a list"
status=0; "$uitool" seal > /dev/null 2>&1 || status=$?
expect_eq "$status" 2 "seal without JSON"
[[ $("$uitool" short-id) =~ ^[0-9A-Za-z]{12}$ ]] || fail "short id"
expect_eq "$("$uitool" redact 'to 192.168.1.23:5000 via 8.8.4.4 and fe80::1:2 id 00112233445566778899')" \
  'to 192.168.1.*:5000 via 8.*.*.* and fe80:* id 0011*' "redact"
expect_eq "$("$uitool" install-options googlePlay | head -n 1 | cut -d' ' -f1-3)" "android googlePlay android-play" \
  "install options"
status=0; "$uitool" install-options nowhere > /dev/null 2>&1 || status=$?
expect_eq "$status" 2 "install options of an unknown channel"

# ---- usage stores ----
usage=$tmp/usage
day=$(date +%Y%m%d)
"$uitool" usage "$usage" record send
"$uitool" usage "$usage" record send
"$uitool" usage "$usage" success 1500 3 true 2 4096
printf 'old 10.0.0.1\nPREVIOUS_RUN end\npeer at 192.168.7.9\n' | "$uitool" usage "$usage" failure net.reset "" false
expect_eq "$("$uitool" usage "$usage" pending)" "{\"$day\":{\"send\":2}}" "counters"
expect_eq "$("$uitool" usage "$usage" pending --failures)" \
  "{\"$day\":{\"recvFail\":[{\"code\":\"net.reset\",\"logs\":[\"peer at 192.168.7.*\"]}]}}" "failures"
"$uitool" usage "$usage" ack "{\"$day\":{\"send\":1,\"recvFail\":[{\"code\":\"net.reset\",\"logs\":[\"peer at 192.168.7.*\"]}]}}"
expect_eq "$("$uitool" usage "$usage" pending)" "{\"$day\":{\"send\":1}}" "counters after ack"
expect_eq "$("$uitool" usage "$usage" pending --failures)" "{}" "failures after ack"
status=0; "$uitool" usage "$usage" success 1 2 maybe 1 1 > /dev/null 2>&1 || status=$?
expect_eq "$status" 2 "SENT must be true or false"

# ---- the fake service ----
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" \
  -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2> /dev/null
control=$tmp/control.json
echo '{}' > "$control"
mkfifo "$tmp/stdin"
python3 "$here/fake_service.py" --cert "$tmp/cert.pem" --key "$tmp/key.pem" --control "$control" --log "$tmp/requests.jsonl" \
  --label "$label" --enc-prefix "$enc_prefix" --mac-prefix "$mac_prefix" --lifetime 600 < "$tmp/stdin" > "$tmp/port" &
service_pid=$!
exec 3> "$tmp/stdin"  # the service stops when this closes
for _ in $(seq 1 600); do grep -q '^port ' "$tmp/port" 2> /dev/null && break; sleep 0.1; done
port=$(sed -n 's/^port //p' "$tmp/port")
[[ -n $port ]] || fail "the fake service did not start"
export PELVANE_SERVICE_URL=https://127.0.0.1:$port PELVANE_SERVICE_CA_FILE=$tmp/cert.pem
rules() { printf '%s' "$1" > "$control.tmp" && mv "$control.tmp" "$control"; }
notice() {  # force url size sha
  printf '{"LatestVer":"2.0.0","LatestVerCode":20,"UpgradeVerCode":20,"UpgradeSilenceDay":3,"ForceUpgradeCode":%s,"PackageUrl":"%s","PackageSize":%s,"PackageSha256":"%s"}' "$@" |
    python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'
}

# ---- update: the build tree takes the store path ----
support=$tmp/support
rules "{\"/v1/update/notice.php\":{\"status\":200,\"body\":$(notice 0 "$PELVANE_SERVICE_URL/pkg/update.zip" 10 00)}}"
out=$("$uitool" update "$support" --build 10 check-launch postpone check-auto check-manual 2> "$tmp/err")
expect_eq "$out" "host pelvane/desktop applicationVersion
prompt available
state channel=LinuxWeb action=optional checked=true check_failed=false staged=0 error=none
state channel=LinuxWeb action=silenced checked=true check_failed=false staged=0 error=none
state channel=LinuxWeb action=silenced checked=true check_failed=false staged=0 error=none
state channel=LinuxWeb action=optional checked=true check_failed=false staged=0 error=none" "build tree"
grep -q "Service override: $PELVANE_SERVICE_URL" "$tmp/err" || fail "no override line"
expect_eq "$(cat "$support/updates/dismissal" | cut -d' ' -f1)" 20 "dismissal"
out=$("$uitool" update "$support" --build 0 check-launch 2> /dev/null)
expect_eq "$out" "host pelvane/desktop applicationVersion
state channel=none action=none checked=false check_failed=false staged=0 error=none" "build 0"
rules '{"/v1/update/notice.php":{"status":500}}'
expect_eq "$("$uitool" update "$support" --build 10 check-auto 2> /dev/null | tail -n 1)" \
  "state channel=LinuxWeb action=none checked=false check_failed=true staged=0 error=none" "no answer"

# ---- feedback ----
rules '{"/v1/feedback/report.php":{"status":200}}'
expect_eq "$("$uitool" feedback "$support" --version 1.2.3 --build 7 --locale fr-FR 'Hello' 'line one' 2> /dev/null | tail -n 1)" \
  true "feedback 200"
python3 - "$tmp/requests.jsonl" << 'PY' || fail "feedback body"
import json, sys
body = [json.loads(l) for l in open(sys.argv[1]) if '"/v1/feedback/report.php"' in l][-1]["body"]
keys = list(json.loads(body).keys())
assert keys == ["feedback", "logs", "version", "channel", "did", "os", "locale"], keys
value = json.loads(body)
assert value["version"] == "1.2.3 (7)" and value["channel"] == "LinuxWeb" and value["locale"] == "fr-FR", value
assert value["logs"] == ["line one"] and value["os"].startswith("linux "), value
PY
rules '{"/v1/feedback/report.php":{"status":204}}'
expect_eq "$("$uitool" feedback "$support" Hello 2> /dev/null | tail -n 1)" false "feedback 204"

# ---- a sealed install folder updates itself ----
new_key() {  # Ed25519 PKCS#8 version 2, as the installer reads it
  openssl genpkey -algorithm ed25519 -outform DER -out "$1.v1" 2> /dev/null
  local seed pub
  seed=$(tail -c 32 "$1.v1" | xxd -p -c 64)
  pub=$(openssl pkey -inform DER -in "$1.v1" -pubout -outform DER | tail -c 32 | xxd -p -c 64)
  printf '3053020101300506032b657004220420%sa123032100%s' "$seed" "$pub" | xxd -r -p > "$1"
}
new_key "$tmp/release.key"
app=$tmp/opt/pelvane
mkdir -p "$app/bin" "$app/lib" "$app/libexec"
printf 'identifier=io.pelvane.Pelvane\nversion=10\nshort_version=1.0.10\nexecutable=pelvane\n' > "$app/bundle-info"
cp "$uitool" "$app/bin/pelvane"
cp "$installer" "$app/libexec/pelvane-update"
"$installer" sign-bundle --key "$tmp/release.key" --bundle "$app" > /dev/null
new=$tmp/source/Pelvane
mkdir -p "$new/bin" "$new/lib" "$new/libexec"
printf 'identifier=io.pelvane.Pelvane\nversion=20\nshort_version=2.0.0\nexecutable=pelvane\n' > "$new/bundle-info"
printf '#!/bin/sh\nprintf 20 > "$PELVANE_SUPPORT_DIR/updates/health"\n' > "$new/bin/pelvane"
chmod 755 "$new/bin/pelvane"
cp "$installer" "$new/libexec/pelvane-update"
"$installer" sign-bundle --key "$tmp/release.key" --bundle "$new" > /dev/null
(cd "$tmp/source" && zip -qry "$tmp/update.zip" Pelvane)
size=$(stat -c %s "$tmp/update.zip")
sha=$(sha256sum "$tmp/update.zip" | cut -d' ' -f1)

export PELVANE_SUPPORT_DIR=$tmp/installed-support
rules "{\"/v1/update/notice.php\":{\"status\":200,\"body\":$(notice 0 "$PELVANE_SERVICE_URL/pkg/update.zip" "$size" "$sha")},
        \"/pkg/update.zip\":{\"file\":\"$tmp/update.zip\"}}"
out=$("$app/bin/pelvane" update "$PELVANE_SUPPORT_DIR" --build 10 --active check-auto install 2> /dev/null)
grep -q '^progress ' <<< "$out" || fail "no progress lines: $out"
expect_eq "$(grep -v '^progress ' <<< "$out")" "host pelvane/desktop applicationVersion
prompt ready
state channel=LinuxWeb action=optional checked=true check_failed=false staged=20 error=none
state channel=LinuxWeb action=optional checked=true check_failed=false staged=20 error=waiting" "self-update"
handoff=$PELVANE_SUPPORT_DIR/updates/apply/handoff
expect_eq "$(wc -l < "$handoff")" 17 "hand-off lines"
expect_eq "$(sed -n '1,7p;17p' "$handoff" | tr '\n' ' ')" \
  "apply --platform linux --package $PELVANE_SUPPORT_DIR/updates/apply/update.zip --app $app false " "hand-off"
# A new launch re-arms the staged package; install hands it on with relaunch, the host says yes.
out=$("$app/bin/pelvane" update "$PELVANE_SUPPORT_DIR" --build 10 --apply ok check-launch install 2> /dev/null)
expect_eq "$out" "host pelvane/desktop applicationVersion
state channel=LinuxWeb action=optional checked=true check_failed=false staged=20 error=none
host pelvane/desktop applyUpdate
state channel=LinuxWeb action=optional checked=true check_failed=false staged=20 error=none" "install"
expect_eq "$(sed -n 17p "$handoff")" true "relaunch"
expect_eq "$("$app/libexec/pelvane-update" 2>&1)" "installed build 20" "the installer took the hand-off"
grep -qx version=20 "$app/bundle-info" || fail "build 20 not installed"
[[ ! -e $handoff ]] || fail "hand-off left behind"
expect_eq "$(cat "$PELVANE_SUPPORT_DIR/updates/health")" 20 "the new build started"
echo ok
