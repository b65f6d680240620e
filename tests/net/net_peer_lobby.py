#!/usr/bin/env python3
"""Three net_peer processes make a lobby over loopback: they join, chat, race with pads and a hash,
and when the host goes the next player takes the lobby over. Usage: net_peer_lobby.py NET_PEER"""
import os, queue, sys, time

# The shared helpers are imported from the source tree, which is left without a bytecode cache.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import NetPeer, free_port  # noqa: E402

NET_PEER = sys.argv[1]


def Peer(name, args):
    return NetPeer(NET_PEER, name, args, port=free_port())


host = Peer("Host", [])
host_id = host.wait("Address")["addr"]
a = Peer("A", ["--join", host_id, "--peer", f"{host_id}=127.0.0.1:{host.port}"])
b = Peer("B", ["--join", host_id, "--peer", f"{host_id}=127.0.0.1:{host.port}"])
roster = host.wait("Roster", lambda e: len(e["players"]) == 3)
ids = {p["nickname"]: p["id"] for p in roster["players"]}
peers = {"Host": host, "A": a, "B": b}
for me in peers.values():
    for name, other in peers.items():
        me.send(cmd="Peer", id=ids[name], addr=f"127.0.0.1:{other.port}")

b.send(cmd="Say", text="hello")
assert a.wait("Chat")["text"] == "hello"

host.send(cmd="SetTrack", track=7, map_hash=99, laps=3)
# Slots follow the roster, where A and B stand in the order they happened to join: every peer
# marks its pads with the slot its RaceStart gave it.
slot = {}
for name, p in peers.items():
    slot[name] = p.wait("RaceStart")["player"]
    p.send(cmd="Loaded")
assert sorted(slot.values()) == [0, 1, 2], slot
for p in peers.values():
    p.wait("Go")
for t in range(90):
    for name, p in peers.items():
        p.send(cmd="Pad", pad=(slot[name] << 32) | t)
    time.sleep(0.005)
for p in peers.values():
    got = {}
    end = time.time() + 15
    while time.time() < end and not (len(got) == 2 and all(len(v) == 90 for v in got.values())):
        try:
            e = p.events.get(timeout=0.1)
        except queue.Empty:
            continue
        if e["event"] == "Pads":
            run = got.setdefault(e["slot"], [])
            assert e["tick"] == len(run), (p.name, e)
            run.extend(e["pads"])
    others = sorted(v for n, v in slot.items() if n != p.name)
    assert sorted(got) == others and all(run == [(s << 32) | t for t in range(90)] for s, run in got.items()), \
        (p.name, slot, {s: (len(run), run[:2]) for s, run in got.items()})
a.send(cmd="TickHash", tick=30, hash=12345)
assert b.wait("Hash")["hash"] == 12345
host.send(cmd="EndRace")
a.send(cmd="EndRace")
b.send(cmd="EndRace")

# The host goes: the first player after it in the last roster takes the lobby over.
host.end()
first = min(("A", "B"), key=lambda n: [p["nickname"] for p in roster["players"]].index(n))
peers[first].wait("BecameHost")
other = b if first == "A" else a
other.wait("JoinedLobby", lambda e: e["host"] == ids[first])
for p in (a, b):
    p.end()
print("net_peer lobby: ok")
