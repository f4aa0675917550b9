#!/bin/sh
# The network operator on a laptop: kube-local as the cluster, the operator against it, and
# examples/ergonetwork.yaml applied with kubectl until the network is Ready.
#   deploy/network-operator/demo-local.sh [build-dir]      (default: build)
# Set KEEP=1 to leave both running (their pids are printed) instead of stopping them at the end.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
kl_pid=
op_pid=
stop() {
    [ -n "$op_pid" ] && kill "$op_pid" 2>/dev/null || true
    [ -n "$kl_pid" ] && kill "$kl_pid" 2>/dev/null || true
}
[ "${KEEP:-0}" = 1 ] || trap stop EXIT

"$build/bin/kube-local" --listen 127.0.0.1:0 --port-file "$work/addr" --crds "$root/deploy/crds" \
    >"$work/kube-local.log" 2>&1 &
kl_pid=$!
i=0
while [ ! -s "$work/addr" ]; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "kube-local did not start:"; cat "$work/kube-local.log"; exit 1; }
    sleep 0.1
done
cat >"$work/kubeconfig" <<KUBECONFIG
apiVersion: v1
kind: Config
clusters: [{name: local, cluster: {server: "http://$(cat "$work/addr")"}}]
users: [{name: local, user: {}}]
contexts: [{name: local, context: {cluster: local, user: local, namespace: demo}}]
current-context: local
KUBECONFIG

"$build/bin/network-operator" --kubeconfig "$work/kubeconfig" --metrics-addr 127.0.0.1:0 \
    >"$work/network-operator.log" 2>&1 &
op_pid=$!

export KUBECONFIG="$work/kubeconfig" HOME="$work"
kubectl apply --server-side -f "$root/examples/ergonetwork.yaml"
kubectl wait --for=condition=Ready ergonetwork/demo -n demo --timeout=60s
kubectl get ergonetworks -n demo
kubectl get deployments,services,configmaps,persistentvolumeclaims,certificates,routes -n demo
echo "logs and kubeconfig in $work"
[ "${KEEP:-0}" = 1 ] && echo "kube-local pid $kl_pid, network-operator pid $op_pid" || true
