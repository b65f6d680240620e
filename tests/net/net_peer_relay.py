#!/usr/bin/env python3
"""A relay, the lobby directory and three lobby peers as processes on loopback: the host is found by
its id through the relay, one guest moves to a direct path, a relay-only guest stays on the relay,
and the host lists its lobby at the directory, which it too reaches through the relay. Then the host
is killed: the first player of the roster takes the lobby and its listing over, the other joins it.
Usage: net_peer_relay.py NET_PEER RELAY REALM"""
import os, queue, sys, time

# The shared helpers are imported from the source tree, which is left without a bytecode cache.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import NetPeer, fail, first_line, start  # noqa: E402

NET_PEER, RELAY, REALM = sys.argv[1:4]


def Peer(name, args):
    return NetPeer(NET_PEER, name, args)


relay = start([RELAY, "--discovery", "0"])
relay_at = first_line(relay, "the relay").split()[0]
url = f"http://{relay_at}/"
realm = start([REALM, "--relay", url])
realm_id = first_line(realm, "the directory").split()[0]

# Links idle out after 3 s, so that a killed host is missed soon.
common = ["--relay", url, "--realm", realm_id, "--idle", "3000"]
host = Peer("Host", common)
host_addr = host.wait("Address")["addr"]
host_id = host_addr.split("@")[0]
assert host_addr == f"{host_id}@{url}", host_addr
a = Peer("A", common + ["--join", host_addr])
b = Peer("B", common + ["--relay-only", "--join", host_id])
roster = host.wait("Roster", lambda e: len(e["players"]) == 3)
b.send(cmd="Say", text="through the relay")
assert a.wait("Chat")["text"] == "through the relay"

# Round trips come with the path kind: A goes direct, relay-only B stays on the relay.
a.wait("PeerSeen", lambda e: e["peer"] == host_id and e["relayed"] == 0, limit=20)
for _ in range(3):
    assert b.wait("PeerSeen", lambda e: e["peer"] == host_id)["relayed"] == 1

host.send(cmd="SetListing", realm=realm_id, name="RELAYED", track="a track")
listing = host.wait("Listing")
assert listing["problem"] is None, listing

time.sleep(1)  # the roster that carries the listing reaches the guests

# Killed, the host closes nothing: its guests' links idle out, they dial it again in vain, and the
# first player after it in the roster takes the lobby over, listing it in the same directory.
host.p.kill()
host.p.wait(timeout=10)
order = [p["nickname"] for p in roster["players"]]
first, other = (a, b) if order.index("A") < order.index("B") else (b, a)
became = first.wait("BecameHost", limit=30)
assert became["listing"] and became["listing"]["name"] == "RELAYED", became
other.wait("JoinedLobby", lambda e: e["host"] == became["addr"].split("@")[0], limit=30)
# The new host's listing and its roster with the other player, in whichever order they come.
wanted = {"Listing": lambda e: e["problem"] is None, "Roster": lambda e: len(e["players"]) == 2}
end = time.time() + 30
while wanted and time.time() < end:
    try:
        e = first.events.get(timeout=0.1)
    except queue.Empty:
        continue
    if e["event"] in wanted and wanted[e["event"]](e):
        del wanted[e["event"]]
if wanted:
    fail(f"{first.name}: no {', '.join(wanted)} as the new host")

for p in (a, b):
    p.end()
for p in (relay, realm):
    p.terminate()
    p.wait(timeout=10)
print("net_peer relay: ok")
