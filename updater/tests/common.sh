# Helpers of the installer's shell tests; the sourcing script sets program and tmp.

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: expected '$2', got '$1'"; }

# Runs the program; sets status, out and err.
run() {
  status=0
  "$program" "$@" > "$tmp/out" 2> "$tmp/err" || status=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# Runs the program and expects exit status 1, nothing on stdout and the code alone on stderr.
expect_failure() {  # code name args...
  local code=$1 name=$2
  shift 2
  run "$@"
  expect_eq "$status" 1 "$name status"
  expect_eq "$out" "" "$name stdout"
  expect_eq "$err" "$code" "$name stderr"
}

# An Ed25519 key as PKCS#8 version 2 at path: OpenSSL writes version 1, so the public key is
# added. Also path.pub.pem and path.pub.hex.
new_key() {
  openssl genpkey -algorithm ed25519 -outform DER -out "$1.v1" 2> /dev/null
  local seed pub
  seed=$(tail -c 32 "$1.v1" | xxd -p -c 64)
  pub=$(openssl pkey -inform DER -in "$1.v1" -pubout -outform DER | tail -c 32 | xxd -p -c 64)
  printf '3053020101300506032b657004220420%sa123032100%s' "$seed" "$pub" | xxd -r -p > "$1"
  openssl pkey -inform DER -in "$1.v1" -pubout -out "$1.pub.pem"
  echo "$pub" > "$1.pub.hex"
}

# Tests that inject faults or watch system calls need strace allowed to trace: without it they
# are skipped, and fail under CI.
need_strace() {
  strace -qq -o /dev/null true 2> /dev/null && return 0
  echo "strace cannot trace here" >&2
  [[ ${CI:-} == true ]] && exit 1
  exit 77
}

# strace with its arguments; a sanitizer build's leak check cannot run under a tracer.
traced() { ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace "$@"; }
