#!/usr/bin/env python3
"""A lobby of three net_peer processes loses its host and its next in line at once: the host is
killed, and the player next in line is frozen (SIGSTOP) right after, before it heard anything. The
third player hears nothing from the host for the silence limit, dials it again, then dials the
frozen one, and within 30 s of the kill is host of a working lobby: a fresh player joins it and
the two race with pads and a hash. Usage: net_peer_heir.py NET_PEER"""
import os, queue, signal, sys, time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import NetPeer, fail, free_port  # noqa: E402

NET_PEER = sys.argv[1]


def Peer(name, args):
    return NetPeer(NET_PEER, name, args, port=free_port())


host = Peer("Host", [])
host_id = host.wait("Address")["addr"]
at_host = ["--join", host_id, "--peer", f"{host_id}=127.0.0.1:{host.port}"]
# A joins first, so it stands next to the host in the roster.
a = Peer("A", at_host)
host.wait("Roster", lambda e: len(e["players"]) == 2)
b = Peer("B", at_host)
roster = host.wait("Roster", lambda e: len(e["players"]) == 3)
ids = {p["nickname"]: p["id"] for p in roster["players"]}
assert [p["nickname"] for p in roster["players"]] == ["Host", "A", "B"], roster
peers = {"Host": host, "A": a, "B": b}
for me in peers.values():
    for name, other in peers.items():
        me.send(cmd="Peer", id=ids[name], addr=f"127.0.0.1:{other.port}")
b.wait("Roster", lambda e: len(e["players"]) == 3)

host.p.kill()
os.kill(a.p.pid, signal.SIGSTOP)
lost = time.time()
b.wait("BecameHost", limit=40)
took = time.time() - lost
if took > 30:
    fail(f"B became host {took:.1f} s after the host was killed")
b.wait("Roster", lambda e: e["own_slot"] == 0 and [p["id"] for p in e["players"]] == [ids["B"]])
print(f"B is host {took:.1f} s after the host was killed and the next in line froze")

# The lobby works: a fresh player joins it and they race.
c = Peer("C", ["--join", ids["B"], "--peer", f"{ids['B']}=127.0.0.1:{b.port}"])
roster = b.wait("Roster", lambda e: len(e["players"]) == 2)
ids["C"] = roster["players"][1]["id"]
b.send(cmd="Peer", id=ids["C"], addr=f"127.0.0.1:{c.port}")
c.wait("Roster", lambda e: e["own_slot"] == 1)
b.send(cmd="SetTrack", track=7, map_hash=99, laps=3)
racers = {"B": b, "C": c}
slot = {}
for name, p in racers.items():
    slot[name] = p.wait("RaceStart", limit=30)["player"]
    p.send(cmd="Loaded")
assert sorted(slot.values()) == [0, 1], slot
for p in racers.values():
    p.wait("Go", limit=30)
for t in range(60):
    for name, p in racers.items():
        p.send(cmd="Pad", pad=(slot[name] << 32) | t)
    time.sleep(0.005)
for name, p in racers.items():
    other = slot["C" if name == "B" else "B"]
    run = []
    end = time.time() + 15
    while time.time() < end and len(run) < 60:
        try:
            e = p.events.get(timeout=0.1)
        except queue.Empty:
            continue
        if e["event"] == "Failed":
            fail(f"{name}: {e}")
        if e["event"] == "Pads" and e["slot"] == other:
            assert e["tick"] == len(run), (name, e)
            run.extend(e["pads"])
    if run != [(other << 32) | t for t in range(60)]:
        fail(f"{name} took {len(run)} of the other racer's 60 pads")
c.send(cmd="TickHash", tick=30, hash=4242)
assert b.wait("Hash")["hash"] == 4242
for p in racers.values():
    p.send(cmd="EndRace")
    p.end()
os.kill(a.p.pid, signal.SIGCONT)
a.p.kill()
print("net_peer heir: ok")
