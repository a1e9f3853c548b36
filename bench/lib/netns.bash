# Sourced by the fan-out benches whose players sit behind a veth pair: the
# servers in one network namespace, the players in another. Over loopback a
# receiver's whole TCP/UDP receive runs on the sending thread and is billed
# to the server; over veth with RX=napi it runs in the players' own NAPI
# thread, on CPUs apart from the servers', as a remote audience's would.
#
# netns_up NAME: creates the pair (needs root, ip), sets
#   NS_S NS_C       the servers' and the players' namespaces
#   VS VC           the servers' and the players' veth ends
#   SRV_IP CLI_IP   their addresses (each namespace's default route, where
#                   Janus takes its address from, leads only to the other)
#   IN_S IN_C FEED  command prefixes: a server, a player, and a feed into the
#                   servers' namespace from the players' CPUs
#   RX              the steering that took (napi, rps or none)
#   SERVER_CPUS CLIENT_CPUS  the split, when RX is not none
# netns_down: stops what still runs inside them and removes both; call it
# from the EXIT trap. A run killed outright leaves its pair behind: the next
# netns_up removes every pair whose run is gone.
#
# RX=napi (default), rps or none: who pays the players' receive. napi: the
# players' veth end takes packets through its own NAPI thread (GRO on,
# threaded); rps: RPS steers them to other CPUs (one IPI a packet: in a VM
# the IPIs cost the sender more than the receive they move). With napi and
# rps the servers run on SERVER_CPUS (default the first half of the CPUs
# this script may use, `taskset`), the players, their feeds and the NAPI
# threads on the rest. none: every CPU shared.
# RX_QUEUES (default one per player CPU): the pair's queues, each with a
# NAPI thread of its own, the players' connections spread over them by their
# hash: one thread alone would take a few Gbit/s at most.

NETNS_PREFIX=lbench
SRV_IP=10.213.0.1
CLI_IP=10.213.0.2

# a pair whose run (the pid in its name) is gone: what still runs in it is
# stopped, the namespaces removed (their veth ends go with them)
netns_sweep() {
  local ns pid p
  for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do
    [[ "$ns" =~ ^$NETNS_PREFIX-([0-9]+)-[sc]$ ]] || continue
    pid=${BASH_REMATCH[1]}
    kill -0 "$pid" 2>/dev/null && continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null && echo "removed $ns, left by a run that is gone"
  done
  # a pair not yet moved into its namespaces
  for p in $(ip -o link show type veth 2>/dev/null | sed -n 's/^[0-9]*: lb\([0-9]*\)s@.*/\1/p'); do
    kill -0 "$p" 2>/dev/null || ip link del "lb${p}s" 2>/dev/null
  done
}

netns_down() {
  local ns p
  for ns in ${NS_S:-} ${NS_C:-}; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
    for p in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$p"; done
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "${VS:-}" ] && ip link del "$VS" 2>/dev/null
  NS_S=""; NS_C=""
}

# a legacy ethtool ioctl, so the ethtool program is not needed
netns_ethtool() {  # namespace device gro|tso value
  ip netns exec "$1" /usr/bin/python3 - "$2" "$3" "$4" <<'EOF'
import array, fcntl, socket, struct, sys
cmd = {"gro": 0x2c, "tso": 0x1f}[sys.argv[2]]
value = array.array("B", struct.pack("II", cmd, int(sys.argv[3])))
ifr = struct.pack("16sP", sys.argv[1].encode(), value.buffer_info()[0])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
fcntl.ioctl(s.fileno(), 0x8946, ifr)
EOF
}

# SERVER_CPUS (given, or the first half of the CPUs allowed to this
# script), CLIENT_CPUS the other allowed ones and their RPS mask; empty when
# there is nothing to split
netns_cpu_split() {
  read -r SERVER_CPUS CLIENT_CPUS RPS_MASK < <(/usr/bin/python3 - "${SERVER_CPUS:-}" <<'EOF'
import os, sys
allowed = sorted(os.sched_getaffinity(0))
if sys.argv[1]:
    taken = set()
    for part in sys.argv[1].split(","):
        a, _, b = part.partition("-")
        taken.update(range(int(a), int(b or a) + 1))
else:
    taken = set(allowed[:len(allowed) // 2])
rest = [c for c in allowed if c not in taken]
def ranges(cs):
    out, cs = [], sorted(cs)
    i = 0
    while i < len(cs):
        j = i
        while j + 1 < len(cs) and cs[j + 1] == cs[j] + 1:
            j += 1
        out.append(str(cs[i]) if i == j else f"{cs[i]}-{cs[j]}")
        i = j + 1
    return ",".join(out)
if not taken or not rest:
    print("- - -")
else:
    mask = sum(1 << c for c in rest)
    words = []
    while True:
        words.append("%08x" % (mask & 0xFFFFFFFF))
        mask >>= 32
        if not mask:
            break
    print(ranges(taken), ranges(rest), ",".join(reversed(words)))
EOF
)
  [ "$SERVER_CPUS" = - ] && { SERVER_CPUS=""; CLIENT_CPUS=""; RPS_MASK=""; }
}

# a FIFO on each of the servers' end's queues (veth has none of its own)
netns_fifo() {  # queues
  [ "$1" -gt 1 ] || { tc -n "$NS_S" qdisc replace dev "$VS" root pfifo; return; }
  tc -n "$NS_S" qdisc replace dev "$VS" root handle 1: mq || return 1
  local i
  for i in $(seq 1 "$1"); do
    tc -n "$NS_S" qdisc replace dev "$VS" parent "1:$(printf %x "$i")" pfifo || return 1
  done
}

netns_up() {  # name (for the messages)
  local name=$1
  command -v ip >/dev/null || { echo "$name: ip missing, no veth"; return 1; }
  [ "$(id -u)" = 0 ] || { echo "$name: network namespaces need root, no veth"; return 1; }
  netns_sweep
  NS_S="$NETNS_PREFIX-$$-s"
  NS_C="$NETNS_PREFIX-$$-c"
  # short: the NAPI thread's name (15 bytes) carries the device's
  VS="lb$$s"
  VC="lb$$c"
  ip netns add "$NS_S" && ip netns add "$NS_C" || { echo "$name: no network namespaces"; netns_down; return 1; }
  RX=${RX:-napi}
  [ "$RX" != none ] && ! command -v taskset >/dev/null && RX=none
  SERVER_CPUS=${SERVER_CPUS:-}
  CLIENT_CPUS=""
  [ "$RX" != none ] && netns_cpu_split
  local q=${RX_QUEUES:-}
  if [ -z "$q" ]; then
    q=1
    [ -n "$CLIENT_CPUS" ] && q=$(/usr/bin/python3 -c 'import sys; print(sum(int(b or a) - int(a) + 1 for a, _, b in
      (p.partition("-") for p in sys.argv[1].split(","))))' "$CLIENT_CPUS")
  fi
  ip link add "$VS" numtxqueues "$q" numrxqueues "$q" type veth peer name "$VC" numtxqueues "$q" numrxqueues "$q" ||
    { echo "$name: no veth"; netns_down; return 1; }
  ip link set "$VS" netns "$NS_S"
  ip link set "$VC" netns "$NS_C"
  ip -n "$NS_S" addr add "$SRV_IP/30" dev "$VS"
  ip -n "$NS_C" addr add "$CLI_IP/30" dev "$VC"
  local ns
  for ns in "$NS_S" "$NS_C"; do ip -n "$ns" link set lo up; done
  ip -n "$NS_S" link set "$VS" up
  ip -n "$NS_C" link set "$VC" up
  ip -n "$NS_S" route add default via "$CLI_IP"
  ip -n "$NS_C" route add default via "$SRV_IP"
  IN_S=(ip netns exec "$NS_S")
  IN_C=(ip netns exec "$NS_C")
  FEED=("${IN_S[@]}")
  local steered=0 t napi
  NAPI_TIDS=""
  if [ "$RX" != none ]; then
    if [ -z "$CLIENT_CPUS" ]; then
      :
    elif [ "$RX" = rps ]; then
      "${IN_C[@]}" sh -c "for f in /sys/class/net/$VC/queues/rx-*/rps_cpus; do echo $RPS_MASK > \$f; done" && steered=1
    elif [ "$RX" = napi ]; then
      # veth hands a sender's packet to the peer's NAPI ring only when the
      # sending end has no TSO (or the peer forwards UDP GRO). A full ring
      # holds the sender back through the qdisc, as a NIC's queue would,
      # where without one the packet is dropped.
      if netns_ethtool "$NS_S" "$VS" tso 0 && netns_ethtool "$NS_C" "$VC" gro 1 &&
          "${IN_C[@]}" sh -c "echo 1 > /sys/class/net/$VC/threaded" &&
          ip -n "$NS_S" link set "$VS" txqueuelen 10000 && netns_fifo "$q"; then
        napi=$(grep -lE "^napi/$VC(-|$)" /proc/[0-9]*/comm 2>/dev/null | cut -d/ -f3)
        NAPI_TIDS=$napi
        for t in $napi; do taskset -p -c "$CLIENT_CPUS" "$t" >/dev/null && steered=1; done
      fi
    fi
  fi
  if [ "$steered" = 1 ]; then
    IN_S=(taskset -c "$SERVER_CPUS" ip netns exec "$NS_S")
    IN_C=(taskset -c "$CLIENT_CPUS" ip netns exec "$NS_C")
    FEED=(taskset -c "$CLIENT_CPUS" ip netns exec "$NS_S")
    echo "veth: servers on CPUs $SERVER_CPUS; players and their receive ($RX, $q queues) on $CLIENT_CPUS"
  else
    [ "$RX" != none ] && echo "$name: the players' receive not moved ($RX), every CPU shared"
    RX=none
    SERVER_CPUS=""; CLIENT_CPUS=""
  fi
  return 0
}

# packets the veth pair itself dropped (a full NAPI ring, a full backlog)
veth_drops() {
  local a b
  a=$(ip netns exec "$NS_S" cat "/sys/class/net/$VS/statistics/tx_dropped" 2>/dev/null || echo 0)
  b=$(ip netns exec "$NS_C" cat "/sys/class/net/$VC/statistics/rx_dropped" 2>/dev/null || echo 0)
  echo $(( a + b ))
}

# clock ticks the players' NAPI thread has taken (0 without one): the
# receive that left the servers' CPUs
napi_ticks() {
  local t sum=0 f
  for t in ${NAPI_TIDS:-}; do
    f=$(cut -d' ' -f14,15 "/proc/$t/stat" 2>/dev/null) || continue
    sum=$(( sum + ${f% *} + ${f#* } ))
  done
  echo "$sum"
}
