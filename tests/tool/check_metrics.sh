#!/usr/bin/env bash
# check_metrics.sh KSNUP: the metrics file of `ksnup update --metrics` is read
# back by the Prometheus client library's own text parser, with every family,
# its type and the entry label, after a good and a failed entry. Exits with
# 77 where python3-prometheus-client is not installed (Debian's python3, which
# it installs into, is named by its path: another python3 may come first).
set -euo pipefail
ksnup=$1
/usr/bin/python3 -c "import prometheus_client.parser" 2>/dev/null || {
  echo "python3-prometheus-client is not installed"
  exit 77
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
mkdir -p "$work/source" "$work/target" "$work/textfile"
echo "new" >"$work/source/app.dll"
# Drive Z is the root of the file system while no drive map says otherwise.
windows() { echo "Z:${1//\//\\}"; }
good=$("$ksnup" create --description good --source "$(windows "$work/source")" \
  --target "$(windows "$work/target")" --file-driven on)
bad=$("$ksnup" create --description bad --source "$(windows "$work/missing")" \
  --target "$(windows "$work/target2")" --file-driven on)
status=0
"$ksnup" update --all --metrics "$work/textfile/ksnup.prom" >/dev/null 2>&1 || status=$?
[ "$status" -eq 4 ] || { echo "update --all exited $status, not 4"; exit 1; }
/usr/bin/python3 - "$work/textfile/ksnup.prom" "$good" "$bad" <<'PY'
import sys
from prometheus_client.parser import text_string_to_metric_families

path, good, bad = sys.argv[1:]
families = {f.name: f for f in text_string_to_metric_families(open(path).read())}
wanted = ["ksnup_last_run_timestamp_seconds", "ksnup_last_success_timestamp_seconds",
          "ksnup_last_run_success", "ksnup_last_run_result", "ksnup_last_run_files_copied",
          "ksnup_last_run_bytes_copied", "ksnup_last_run_duration_seconds"]
missing = [name for name in wanted if name not in families]
assert not missing, f"missing families: {missing}"
for name in wanted:
    assert families[name].type == "gauge", f"{name} is a {families[name].type}"
value = {(s.name, s.labels["entry"]): s.value for f in families.values() for s in f.samples}
assert value[("ksnup_last_run_success", good)] == 1, value
assert value[("ksnup_last_run_success", bad)] == 0, value
assert value[("ksnup_last_run_files_copied", good)] == 1, value
assert value[("ksnup_last_run_bytes_copied", good)] == 4, value
assert value[("ksnup_last_success_timestamp_seconds", bad)] == 0, value
assert value[("ksnup_last_run_timestamp_seconds", good)] > 1.7e9, value
results = {s.labels["entry"]: s.labels["result"] for s in families["ksnup_last_run_result"].samples}
assert results == {good: "updated", bad: "failed"}, results
print("metrics parsed:", len(families), "families")
PY
