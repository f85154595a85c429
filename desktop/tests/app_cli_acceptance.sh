#!/usr/bin/env bash
# Acceptance of `kestro app ...` on the real executable. Every check prints
# one line; the script fails when any check failed.
set -u
KESTRO=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-app-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Nothing may reach the user's own home, and no key from the caller's shell.
export KESTRO_APP_ROOT="$work/default-home"
unset KESTRO_RELEASE_KEY
R="$work/home"
failures=0

pass() { echo "ok   - $1"; }
flunk() { echo "FAIL - $1"; failures=$((failures + 1)); }

# run <args...>: the program's exit code in $code, its output in out/err.
run() {
  "$@" >"$work/out" 2>"$work/err"
  code=$?
}
expect_code() {  # <description> <code>
  if [ "$code" -eq "$2" ]; then pass "$1 (exit $2)"; else
    flunk "$1: exit $code, expected $2"; sed 's/^/    | /' "$work/out" "$work/err"; fi
}
expect_in() {  # <description> <out|err> <fixed text>
  if grep -qF -- "$3" "$work/$2"; then pass "$1"; else
    flunk "$1: '$3' not in std$2"; sed 's/^/    | /' "$work/$2"; fi
}
# A digest of a whole tree: names, modes, sizes and contents.
tree_digest() {
  if [ ! -e "$1" ]; then echo absent; return; fi
  (cd "$1" && { find . -printf '%p %y %m %s\n' | LC_ALL=C sort
                find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum; }) | sha256sum
}

# ---- pack and first install ---------------------------------------------------
run "$KESTRO" app pack "$KESTRO" 1.0.0 "$work/r100"
expect_code "pack 1.0.0" 0
expect_in "pack names version and channel" out "[pack] 版本=1.0.0 渠道=stable"
pkg100="$work/r100/kestro-1.0.0-linux-x64.pkg"
[ -f "$pkg100" ] && [ -f "$work/r100/manifest.json" ] && pass "pack wrote package and manifest" || flunk "pack outputs"
exe_size=$(stat -c %s "$KESTRO")
trailer=$'\nKESTRO-PKG-VERSION=1.0.0\n'
[ "$(stat -c %s "$pkg100")" -eq $((exe_size + ${#trailer})) ] && pass "package is executable plus trailer" ||
  flunk "package length"

run "$KESTRO" app install "$pkg100" 1.0.0 --root "$R"
expect_code "install 1.0.0" 0
expect_in "first install step" out "  - 首装（无当前版本可备份）"
expect_in "write step" out "  - 落盘新版本 1.0.0 + 更新指针"
expect_in "verify step" out "  - 安装后验证通过（1.0.0）"
expect_in "install report" out "[install] installed=true verified=true rolled_back=false previous=None"
expect_in "first start line" out "[first-start] config_created=true channel=stable"
[ -x "$R/app/1.0.0/kestro" ] && pass "installed executable has its run bit" || flunk "run bit"
[ "$(cat "$R/current_version.txt")" = "1.0.0" ] && pass "pointer names 1.0.0" || flunk "pointer"

if python3 - "$R/data/env_report.json" "$(command -v git)" "$(command -v python3)" "$(command -v node)" \
     "$(command -v clang)" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
tools = {t["name"]: t for t in report["tools"]}
assert len(report["tools"]) == 13, "13 rows"
for name, where in zip(("git", "python3", "node", "clang"), sys.argv[2:]):
    t = tools[name]
    assert t["detected"], name + " not detected"
    assert t["version"], name + " has no version"
    assert t["path"] == where, f"{name}: {t['path']} != {where}"
assert report["missing"] == [t["name"] for t in report["tools"] if not t["detected"]]
PY
then pass "env_report.json lists git, python3, node and clang with their paths"; else flunk "env_report.json"; fi

run "$KESTRO" app status --root "$R"
expect_code "status" 0
expect_in "status root" out "[status] root=$R"
expect_in "status version" out '[status] current_version=Some("1.0.0")'
expect_in "status data entries" out "config.json"

# ---- signed upgrade --------------------------------------------------------------
run "$KESTRO" app pack "$KESTRO" 1.1.0 "$work/r110"
expect_code "pack 1.1.0" 0
run "$KESTRO" app upgrade "$work/r110/manifest.json" "$work/r110/kestro-1.1.0-linux-x64.pkg" --root "$R"
expect_code "upgrade to 1.1.0" 0
expect_in "upgrade checks" out "[upgrade] 清单验签=true 包sha256=true 包签名=true"
expect_in "upgrade backs up 1.0.0" out "  - 备份当前版本 1.0.0 -> backup/"
expect_in "upgrade result" out '[upgrade] 升级后版本=Some("1.1.0")'
[ ! -e "$R/app/1.0.0" ] && [ ! -e "$R/backup/1.0.0" ] && pass "previous version gone after verify" ||
  flunk "previous version left behind"
run "$R/app/1.1.0/kestro" app version --root "$R"
expect_code "installed 1.1.0 runs" 0
[ "$(cat "$work/out")" = "1.1.0" ] && pass "installed program prints 1.1.0" || flunk "version output: $(cat "$work/out")"

run "$KESTRO" app upgrade "$work/r110/manifest.json" "$work/r110/kestro-1.1.0-linux-x64.pkg" --root "$R"
expect_code "upgrade to the active version" 1
expect_in "nothing to do" out "  - 当前已是最新版本，无需升级"
expect_in "decision printed" out "[upgrade] update_available=false force=false target=1.1.0"

# ---- refusals leave the home byte-identical -----------------------------------------
run "$KESTRO" app pack "$KESTRO" 1.2.0 "$work/r120"
pkg120="$work/r120/kestro-1.2.0-linux-x64.pkg"
cp "$pkg120" "$work/flipped.pkg"
python3 - "$work/flipped.pkg" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[len(b) // 2] ^= 0x01
open(p, "wb").write(bytes(b))
PY
other_key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
"$KESTRO" app pack "$KESTRO" 1.2.0 "$work/r120-other" --key "$other_key" >/dev/null 2>&1
# A manifest for a version that climbs out of the home, newer than the
# active one and correctly signed with the build's key, so only the version
# text itself can stop it.
key_hex=$(sed -n 's/^KESTRO_RELEASE_KEY_HEX:STRING=//p' "$(dirname "$KESTRO")/../CMakeCache.txt")
python3 - "$work/r120/manifest.json" "$pkg120" "$key_hex" "$work/escape.json" <<'PY'
import hashlib, hmac, json, sys
m = json.load(open(sys.argv[1]))
pkg = open(sys.argv[2], "rb").read()
key = bytes.fromhex(sys.argv[3])
c = m["channels"][0]
c["version"] = "9.0.0/../../../x"
m["latest"]["version"] = "9.0.0/../../../x"
c["signature"] = hmac.new(key, pkg, hashlib.sha256).hexdigest()
l = m["latest"]
text = (f"schema={m['schema']}\nlatest.version={l['version']}\nlatest.min_supported_version={l['min_supported_version']}\n"
        f"latest.force_min_version={l['force_min_version']}\nlatest.released_at={l['released_at']}\nlatest.notes={l['notes']}\n")
for c in m["channels"]:
    text += "channel=" + "|".join(str(c[k]) for k in ("name", "version", "url", "sha256", "size", "signature", "published_at")) + "\n"
m["manifest_signature"] = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
json.dump(m, open(sys.argv[4], "w"), indent=2)
PY

refusal() {  # <description> <expected code> <expected text> <command...>
  local desc=$1 want=$2 text=$3
  shift 3
  local before after
  before=$(tree_digest "$R")
  run "$@"
  after=$(tree_digest "$R")
  expect_code "$desc" "$want"
  if grep -qF -- "$text" "$work/out" "$work/err"; then pass "$desc: says '$text'"; else
    flunk "$desc: '$text' not printed"; sed 's/^/    | /' "$work/out" "$work/err"; fi
  [ "$before" = "$after" ] && pass "$desc: home unchanged" || flunk "$desc: home changed"
}
refusal "flipped package byte" 1 "[upgrade] 拒绝: 升级包 SHA256 校验失败" \
  "$KESTRO" app upgrade "$work/r120/manifest.json" "$work/flipped.pkg" --root "$R"
refusal "manifest under another key" 1 "版本清单发布密钥签名校验失败，拒绝升级" \
  "$KESTRO" app upgrade "$work/r120-other/manifest.json" "$work/r120-other/kestro-1.2.0-linux-x64.pkg" --root "$R"
refusal "signed manifest for a version climbing out of the home" 1 "版本号必须是单个路径段" \
  "$KESTRO" app upgrade "$work/escape.json" "$pkg120" --root "$R"
refusal "install as version ../x" 1 "[install] 拒绝: 版本号必须是单个路径段" \
  "$KESTRO" app install "$pkg120" ../x --root "$R"
refusal "malformed --key" 2 "--key 不是合法的发布密钥" \
  "$KESTRO" app upgrade "$work/r120/manifest.json" "$pkg120" --key nothex --root "$R"
refusal "malformed KESTRO_RELEASE_KEY" 2 "KESTRO_RELEASE_KEY 不是合法的发布密钥" \
  env KESTRO_RELEASE_KEY=abc "$KESTRO" app upgrade "$work/r120/manifest.json" "$pkg120" --root "$R"
refusal "manifest that is not JSON" 2 "[upgrade] 清单读取失败: " \
  "$KESTRO" app upgrade "$pkg120" "$pkg120" --root "$R"
refusal "unknown channel" 1 "[upgrade] 拒绝: not found: 渠道不存在：beta" \
  "$KESTRO" app upgrade "$work/r120/manifest.json" "$pkg120" --channel beta --root "$R"
run "$KESTRO" app pack "$KESTRO" 1.3.0 "$work/r130" --key nothex
expect_code "pack with a malformed key" 2
[ ! -e "$work/r130" ] && pass "pack with a malformed key wrote nothing" || flunk "pack wrote output"

# ---- uninstall -----------------------------------------------------------------------
run "$KESTRO" app uninstall --root "$R"
expect_code "uninstall" 0
expect_in "uninstall keeps data" out "[uninstall] keep_data=true app_removed=true data_removed=false data_preserved=true"
[ -f "$R/data/config.json" ] && [ ! -e "$R/app" ] && [ ! -e "$R/current_version.txt" ] &&
  pass "data kept, versions removed" || flunk "uninstall without --purge"
run "$KESTRO" app --purge uninstall --root "$R"
expect_code "uninstall --purge (flag before the subcommand)" 0
expect_in "purge report" out "[uninstall] keep_data=false app_removed=false data_removed=true data_preserved=false"
[ ! -e "$R/data" ] && pass "purge removed data" || flunk "data left after purge"

# ---- usage and exit codes ---------------------------------------------------------------
main_usage="用法: kestro app <version|pack|install|upgrade|uninstall|status> [args]"
usage_case() {  # <expected code> <stderr text> <args...>
  local want=$1 text=$2
  shift 2
  run "$KESTRO" "$@"
  expect_code "kestro $*" "$want"
  [ -n "$text" ] && expect_in "kestro $*: message" err "$text"
}
usage_case 2 "$main_usage" app
usage_case 2 "$main_usage" app help
usage_case 2 "$main_usage" app --root "$work/x"
usage_case 2 "用法: kestro app install <package> <version> [--root <dir>]" app install pkg.bin
usage_case 2 "用法: kestro app pack <exe> <version> <out_dir>" app pack a.exe 1.0.0
usage_case 2 "用法: kestro app upgrade <manifest> <package>" app upgrade m.json
usage_case 2 "[pack] 读 exe 失败: " app pack "$work/missing.exe" 1.0.0 "$work/o"
usage_case 0 "" app version --root "$work/empty"
[ "$(cat "$work/out")" = "(未安装)" ] && pass "version on an empty home" || flunk "empty home version"
usage_case 0 "" app install --root "$work/D" "$pkg100" 1.0.0
[ "$(cat "$work/D/current_version.txt")" = "1.0.0" ] && pass "options before operands" || flunk "option positions"
usage_case 0 "" app status --root
expect_in "an option given last counts as absent" out "[status] root=$KESTRO_APP_ROOT"

echo "failures: $failures"
[ "$failures" -eq 0 ]
