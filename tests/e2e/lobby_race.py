#!/usr/bin/env python3
"""Headless players race online over loopback: the host opens a lobby, the guests join it by its id,
and a cup of two one-lap races runs to its end. Every confirmed frame's state hash that two players
both report must be equal, nobody may report a desynchronisation, and the finish announcements and
the cup standings must be the same everywhere. With --kill, one guest is killed in the middle of the
first race and the others still finish it.
With --custom, the cup is one race on a track only the host has, sent to the guests before it.
With --relay RELAY REALM, a relay and the lobby directory run too: the host lists a public lobby,
the guests reach nobody directly (relay only) and join the host by its id alone; one race.
Usage: lobby_race.py HEADLESS_CLIENT PLAYERS [--kill | --custom | --relay RELAY REALM]"""
import atexit, os, queue, socket, subprocess, sys, tempfile, threading, time

HC = sys.argv[1]
PLAYERS = int(sys.argv[2])
KILL = "--kill" in sys.argv[3:]
CUSTOM = "--custom" in sys.argv[3:]
RELAYED = "--relay" in sys.argv[3:]
SERVERS = []
WORK = tempfile.mkdtemp(prefix="lobby_race_")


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


def first_line(p, what, limit=15):
    out = queue.Queue()
    threading.Thread(target=lambda: out.put(p.stdout.readline()), daemon=True).start()
    try:
        line = out.get(timeout=limit).strip()
    except queue.Empty:
        line = ""
    if not line:
        sys.exit(f"{what} printed nothing")
    return line


RELAY_ARGS, EXTRA_ENV = [], {}
if RELAYED:
    at = sys.argv.index("--relay")
    relay = subprocess.Popen([sys.argv[at + 1], "--discovery", "0"], stdout=subprocess.PIPE, text=True)
    SERVERS.append(relay)
    STARTED.append(relay)
    url = f"http://{first_line(relay, 'the relay').split()[0]}/"
    realm = subprocess.Popen([sys.argv[at + 2], "--relay", url], stdout=subprocess.PIPE, text=True)
    SERVERS.append(realm)
    STARTED.append(realm)
    EXTRA_ENV["ZKR_REALM"] = first_line(realm, "the directory").split()[0]
    RELAY_ARGS = ["--relay", url]


class Client:
    def __init__(self, name, args):
        self.name, self.port = name, free_port()
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(WORK, name), **EXTRA_ENV)
        self.err = open(os.path.join(WORK, name + ".err"), "w")
        self.p = subprocess.Popen([HC, "--port", str(self.port), "--nickname", name] + args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=self.err, text=True, bufsize=1, env=env)
        STARTED.append(self.p)
        self.lines, self.q, self.id = [], queue.Queue(), None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            self.q.put(line)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def wait(self, pred, limit):
        end = time.time() + limit
        while time.time() < end:
            try:
                line = self.q.get(timeout=0.1)
            except queue.Empty:
                if self.p.poll() is not None:
                    break
                continue
            if pred(line):
                return line
        tail = "\n".join(self.lines[-25:])
        sys.exit(f"{self.name}: nothing expected within {limit} s; last lines:\n{tail}\n(logs in {WORK})")

    def quit(self):
        if self.p.poll() is None:
            self.send("quit")
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()


def own_id(line):
    return next(w[:-1] for w in line.split()[1:] if w.endswith("*"))


host = Client("Host", (["--own-track", "Host Loop"] if CUSTOM else []) + RELAY_ARGS)
host.send("/lobby create public E2E" if RELAYED else "/lobby create")
host_id = host.wait(lambda l: l.startswith("clipboard /lobby join "), 20).split()[-1].split("@")[0]
host.id = host_id
if RELAYED:
    host.wait(lambda l: l == 'toast Lobby "E2E" listed in the realm', 30)
guests = []
for i in range(1, PLAYERS):
    g = Client(f"G{i}", RELAY_ARGS + ["--relay-only", "on"] if RELAYED else ["--peer", f"{host_id}=127.0.0.1:{host.port}"])
    g.send(f"/lobby join {host_id}")
    g.id = own_id(g.wait(lambda l: l.startswith("roster ") and "*" in l, 20))
    guests.append(g)
everyone = [host] + guests
host.wait(lambda l: l.startswith("roster ") and len(l.split()) == PLAYERS + 1, 20)
# The mesh: every player learns where every other listens (with relays they find each other).
for me in everyone if not RELAYED else []:
    for other in everyone:
        if other is not me:
            me.send(f"peer {other.id} 127.0.0.1:{other.port}")
time.sleep(1.0)

host.send("/cup create e2e host_loop 1" if CUSTOM else "/cup create e2e test_ring 1" if RELAYED else "/cup create e2e test_ring,test_ring 1")
host.send("/cup start e2e")
for c in everyone:
    c.wait(lambda l: l.startswith("race 1 "), 60)
survivors = everyone
if KILL:
    time.sleep(6)
    victim = guests[-1]
    victim.p.kill()
    survivors = [c for c in everyone if c is not victim]
    for c in survivors:
        c.wait(lambda l: l.startswith("race over 1"), 150)
    finals = None
else:
    last = 1 if CUSTOM or RELAYED else 2
    for c in survivors:
        c.wait(lambda l: l.startswith(f"race over {last}"), 240)
    for c in survivors:
        if not any("Final standings" in l for l in c.lines):
            c.wait(lambda l: "Final standings" in l, 30)
for c in everyone:
    c.quit()
for q in SERVERS:
    q.terminate()
    q.wait(timeout=10)

failed = []
hashes = []
for c in everyone:
    h = {}
    for line in c.lines:
        if line.startswith("hash "):
            _, race, tick, value = line.split()
            h[(race, tick)] = value
    hashes.append(h)
common_total = 0
for i in range(len(everyone)):
    for j in range(i + 1, len(everyone)):
        common = set(hashes[i]) & set(hashes[j])
        common_total += len(common)
        bad = sorted(k for k in common if hashes[i][k] != hashes[j][k])
        if bad:
            failed.append(f"{everyone[i].name} and {everyone[j].name} differ at {bad[:5]}")
if common_total == 0:
    failed.append("no hash was compared")
for c in everyone:
    if any("Out of sync" in l for l in c.lines):
        failed.append(f"{c.name} reported a desynchronisation")


def shown(c, words):
    return [l for l in c.lines if l.startswith("toast ") and any(w in l for w in words)]


ref = shown(survivors[0], ["finished", "race 1 of", "race 2 of"])
for c in survivors[1:]:
    if shown(c, ["finished", "race 1 of", "race 2 of"]) != ref:
        failed.append(f"{c.name} saw other finishes or standings than {survivors[0].name}")
if CUSTOM:
    for g in guests:
        if "toast Got the track Host Loop" not in g.lines:
            failed.append(f"{g.name} did not get the host's track")
if not any("finished" in l for l in ref):
    failed.append("nobody finished")
if failed:
    sys.exit("\n".join(failed) + f"\n(logs in {WORK})")
print(f"lobby race with {PLAYERS} players{' and a kill' if KILL else ''}{' on the track of the host' if CUSTOM else ''}{' through a relay' if RELAYED else ''}: ok, {common_total} hashes compared")
