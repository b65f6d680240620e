#!/usr/bin/env python3
"""A relay, the lobby directory and three lobby peers as processes on loopback: the host is found by
its id through the relay, one guest moves to a direct path, a relay-only guest stays on the relay,
and the host lists its lobby at the directory, which it too reaches through the relay. Then the host
is killed: the first player of the roster takes the lobby and its listing over, the other joins it.
Usage: net_peer_relay.py NET_PEER RELAY REALM"""
import atexit, json, queue, subprocess, sys, threading, time

NET_PEER, RELAY, REALM = sys.argv[1:4]
procs = []


@atexit.register
def _kill_leftovers():
    # A failed check must not leave servers running behind the test runner.
    for p in procs:
        if p.poll() is None:
            p.kill()


def start(args):
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    procs.append(p)
    return p


def first_line(p, what, limit=15):
    out = queue.Queue()
    threading.Thread(target=lambda: out.put(p.stdout.readline()), daemon=True).start()
    try:
        line = out.get(timeout=limit).strip()
    except queue.Empty:
        fail(f"{what} printed nothing")
    if not line:
        fail(f"{what} ended")
    return line


def fail(why):
    for p in procs:
        p.kill()
    sys.exit(why)


class Peer:
    def __init__(self, name, args):
        self.name = name
        self.p = start([NET_PEER, "--port", "0", "--nickname", name] + args)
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
            if e["event"] == "Failed":
                fail(f"{self.name}: {e}")
            if e["event"] == kind and pred(e):
                return e
        fail(f"{self.name}: no {kind} within {limit} s")

    def end(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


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
