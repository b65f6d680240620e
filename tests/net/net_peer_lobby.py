#!/usr/bin/env python3
"""Three net_peer processes make a lobby over loopback: they join, chat, race with pads and a hash,
and when the host goes the next player takes the lobby over. Usage: net_peer_lobby.py NET_PEER"""
import atexit, json, queue, socket, subprocess, sys, threading, time

NET_PEER = sys.argv[1]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


STARTED = []


@atexit.register
def _kill_leftovers():
    # A failed check must not leave peers running behind the test runner.
    for p in STARTED:
        if p.poll() is None:
            p.kill()


class Peer:
    def __init__(self, name, args):
        self.name, self.port = name, free_port()
        self.p = subprocess.Popen([NET_PEER, "--port", str(self.port), "--nickname", name] + args,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        STARTED.append(self.p)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.events.put(json.loads(line))

    def send(self, **cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()

    def wait(self, kind, pred=lambda e: True, limit=15):
        end = time.time() + limit
        while time.time() < end:
            try:
                e = self.events.get(timeout=0.1)
            except queue.Empty:
                continue
            if e["event"] == kind and pred(e):
                return e
        sys.exit(f"{self.name}: no {kind} within {limit} s")

    def end(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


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
