#!/usr/bin/env python3
"""Headless players race online over loopback: the host opens a lobby, the guests join it by its id,
and a cup of two one-lap races runs to its end. Every confirmed frame's state hash that two players
both report must be equal, nobody may report a desynchronisation, and the finish announcements and
the cup standings must be the same everywhere. With --kill, one guest is killed in the middle of the
first race and the others still finish it. With --freeze, one guest stands still in the first race
(its process stopped) until the host removes it, then goes on: the others finish the race, and it
is told of its removal and of no desynchronisation. With --freeze-host, the host's own process
stands still for 10 s in the middle of a one-race cup (a closed lid) and goes on: nobody is removed
and the hashes agree.
With --custom, the cup is one race on a track only the host has, sent to the guests before it.
With --relay RELAY REALM, a relay and the lobby directory run too: the host lists a public lobby,
the guests reach nobody directly (relay only) and join the host by its id alone; one race.
With --proxy UDP_PROXY, every player reaches every other through the proxy, which loses 10 % of the
packets, delays each by 30 ± 20 ms (so some overtake others), holds back some more and doubles
some (seeded); at the end it prints the bytes a second each player sent each other during the
first race. --clean keeps the proxy but without faults (the traffic measurement).
With --host-leaves, the host leaves the lobby before any race: the next player becomes the host,
the others stay in its lobby, and it runs a race of one.
With --bots (after --relay), the cup has two races and two retail bots; mid-race a guest asks for
fruit ("Not online") and another for the network report (its host is reached through the relay);
after the cup the host is killed, and a fresh player joins the guest that took over with the join
command it copied.
With --apart (after --proxy), the proxy drops everything between the first two guests from before
the race: each tells the host it has no link to the other and gets the other's pads through the
host; nobody is removed or leaves, and the hashes agree.
With --laps N, one race of N laps; with --drop PCT and --proxy-seed S, the proxy loses PCT % of
the packets (in place of 10) by seed S.
Usage: lobby_race.py HEADLESS_CLIENT PLAYERS [--kill | --freeze | --freeze-host | --custom | --relay RELAY REALM [--bots] | --host-leaves]
                     [--proxy UDP_PROXY [--clean] [--drop PCT] [--proxy-seed S] [--apart]] [--laps N]"""
import atexit, os, queue, re, shutil, signal, subprocess, sys, tempfile, threading, time

# The shared helpers are imported from the source tree, which is left without a bytecode cache.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import first_line, free_port, start  # noqa: E402

HC = sys.argv[1]
PLAYERS = int(sys.argv[2])
KILL = "--kill" in sys.argv[3:]
FREEZE = "--freeze" in sys.argv[3:]
FREEZE_HOST = "--freeze-host" in sys.argv[3:]
CUSTOM = "--custom" in sys.argv[3:]
RELAYED = "--relay" in sys.argv[3:]
PROXIED = "--proxy" in sys.argv[3:]
CLEAN = "--clean" in sys.argv[3:]
HOST_LEAVES = "--host-leaves" in sys.argv[3:]
BOTS = "--bots" in sys.argv[3:]
APART = "--apart" in sys.argv[3:]


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv[3:] else default


DROP = option("--drop", "10")
LAPS = int(option("--laps", "1"))
PROXY_SEED = option("--proxy-seed", "35")
SERVERS = []
WORK = tempfile.mkdtemp(prefix="lobby_race_")
CLIENTS = []

PASSED = False
SERVER_LOGS = []


@atexit.register
def _show_server_logs():
    """A failed run shows what the relay and the directory said, and what each player said of its
    relay links, beside the failure: they run in processes whose logs the run's folder alone keeps."""
    if PASSED:
        return
    for path in SERVER_LOGS:
        with open(path) as f:
            text = f.read()
        print(f"--- {os.path.basename(path)}:\n{text}--- end of {os.path.basename(path)}", file=sys.stderr)
    for c in CLIENTS:
        with open(c.err.name) as f:
            lines = [l for l in f if "relay" in l or "looking" in l]
        if lines:
            print(f"--- {c.name}'s relay lines:\n{''.join(lines[-40:])}--- end", file=sys.stderr)


def server(args, name):
    """A server process whose log goes to a file of the run's folder."""
    path = os.path.join(WORK, name + ".err")
    SERVER_LOGS.append(path)
    p = start(args, stdin=None, stderr=open(path, "w"))
    SERVERS.append(p)
    return p


RELAY_ARGS, EXTRA_ENV = [], {}
if RELAYED:
    at = sys.argv.index("--relay")
    relay = server([sys.argv[at + 1], "--discovery", "0"], "relay")
    url = f"http://{first_line(relay, 'the relay').split()[0]}/"
    realm = server([sys.argv[at + 2], "--relay", url], "realm")
    EXTRA_ENV["ZKR_REALM"] = first_line(realm, "the directory").split()[0]
    RELAY_ARGS = ["--relay", url]


class Proxy:
    def __init__(self, exe):
        faults = [] if CLEAN else ["--drop", DROP, "--delay", "30", "--jitter", "20", "--reorder", "10", "--duplicate", "5"]
        self.p = start([exe, "--peers", str(PLAYERS), "--seed", PROXY_SEED] + faults)
        SERVERS.append(self.p)
        self.mirrors = [int(m) for m in first_line(self.p, "the proxy").split()]
        self.q = queue.Queue()
        threading.Thread(target=lambda: [self.q.put(l.strip()) for l in self.p.stdout], daemon=True).start()

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        answer = self.q.get(timeout=10)
        if line == "stats":
            return {tuple(map(int, w.split(":")[0].split(">"))): int(w.split(":")[1]) for w in answer.split()[1:]}
        if answer != "ok":
            sys.exit(f"the proxy answered {answer!r} to {line!r}")


PROXY = Proxy(sys.argv[sys.argv.index("--proxy") + 1]) if PROXIED else None


def where(c):
    """Where the others reach player c: its own port, or its mirror at the proxy."""
    return f"127.0.0.1:{PROXY.mirrors[c.index] if PROXY else c.port}"


class Client:
    def __init__(self, name, args):
        self.name, self.port = name, free_port()
        self.index = len(CLIENTS)
        CLIENTS.append(self)
        if PROXY:
            PROXY.ask(f"peer {self.index} 127.0.0.1:{self.port}")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(WORK, name), **EXTRA_ENV)
        self.err = open(os.path.join(WORK, name + ".err"), "w")
        self.p = start([HC, "--port", str(self.port), "--nickname", name] + args, stderr=self.err, env=env)
        self.lines, self.q, self.id = [], queue.Queue(), None
        self.when = {}  # the time each kind of line first came
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            self.when.setdefault(" ".join(line.split()[:2]), time.time())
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


RETRIED = ("toast Left the lobby: the handshake failed",)


def join(c, command, shows, limit):
    """Sends a join command and waits for the roster that `shows` accepts. Through a lossy proxy a
    handshake can hear no answer in its 5 s: as a player would, the client types the command again,
    twice at most, and its log says so. Any other failure to join fails the run at once."""
    for attempt in range(3):
        c.send(command)
        line = c.wait(lambda l: shows(l) or l.startswith("toast Left the lobby:"), limit)
        if shows(line):
            return line
        if not line.startswith(RETRIED):
            sys.exit(f"{c.name}: the join failed with {line!r} (logs in {WORK})")
        print(f"{c.name}: {line[len('toast '):]}; joining again", file=sys.stderr)
    sys.exit(f"{c.name}: three joins failed, the last with {line!r} (logs in {WORK})")


def shown(c, words):
    return [l for l in c.lines if l.startswith("toast ") and any(w in l for w in words)]


def own_id(line):
    return next(w[:-1] for w in line.split()[1:] if w.endswith("*"))


host = Client("Host", (["--own-track", "Host Loop"] if CUSTOM else []) + RELAY_ARGS)
host.send("/lobby create public E2E" if RELAYED else "/lobby create")
host_id = host.wait(lambda l: l.startswith("clipboard /lobby join "), 20).split()[-1].split("@")[0]
host.id = host_id
if RELAYED:
    # The listing tries the directory again after 1, 2, 4, 8 and 16 s: under load the fifth try
    # can come past 30 s.
    host.wait(lambda l: l == 'toast Lobby "E2E" listed in the realm', 60)
guests = []
for i in range(1, PLAYERS):
    g = Client(f"G{i}", RELAY_ARGS + ["--relay-only", "on"] if RELAYED else ["--peer", f"{host_id}={where(host)}"])
    g.id = own_id(join(g, f"/lobby join {host_id}", lambda l: l.startswith("roster ") and "*" in l, 20))
    guests.append(g)
everyone = [host] + guests
host.wait(lambda l: l.startswith("roster ") and len(l.split()) == PLAYERS + 1, 20)
if APART:
    PROXY.ask(f"cut {guests[0].index} {guests[1].index}")
# The mesh: every player learns where every other listens (with relays they find each other).
for me in everyone if not RELAYED else []:
    for other in everyone:
        if other is not me:
            me.send(f"peer {other.id} {where(other)}")
time.sleep(1.0)
racers = everyone
if HOST_LEAVES:
    # The host goes before any race; the first guest takes the lobby over and the rest stay in it.
    host.quit()
    heir = guests[0]
    # Through the lossy proxy the host's close can be lost on the way: the heir then finds the host
    # gone only at its link's 30 s idle limit, and takes over after it.
    heir.wait(lambda l: l.startswith("toast You are now the host!"), 60)
    heir.wait(lambda l: l.startswith("clipboard /lobby join "), 10)
    racers = guests
    # A guest whose copy of the close was lost finds the host gone at its own idle limit, after the
    # heir has taken over without it, and comes back through the take-over.
    # The roster can come before the heir's join command, which the wait above has read past.
    for c in racers:
        left = lambda l: l.startswith("roster ") and len(l.split()) == len(racers) + 1 and host.id not in l
        if not any(left(l) for l in list(c.lines)):
            c.wait(left, 75)
    for g in guests[1:]:
        if any(l.startswith("toast You are now the host!") for l in g.lines):
            sys.exit(f"{g.name} became host too (logs in {WORK})")
host_now = racers[0]

one_race = CUSTOM or (RELAYED and not BOTS) or HOST_LEAVES or FREEZE_HOST or LAPS > 1
if BOTS:
    host_now.send("/bots 2 easy retail")
host_now.send("/cup create e2e host_loop 1" if CUSTOM else f"/cup create e2e test_ring {LAPS}" if one_race else "/cup create e2e test_ring,test_ring 1")
host_now.send("/cup start e2e")
for c in racers:
    c.wait(lambda l: l.startswith("race 1 "), 60)
if BOTS:
    # Mid-race: the race debug commands are refused online, and the report shows the relay path.
    asker, reporter = guests[0], guests[-1]
    asker.send("/debug set pomru 5")
    asker.wait(lambda l: l == "toast Not online", 20)
    reporter.send("/net info")
    end = time.time() + 20
    while time.time() < end and not any(": relay, path" in l for l in open(reporter.err.name)):
        time.sleep(0.2)
    if not any(": relay, path" in l for l in open(reporter.err.name)):
        sys.exit(f"{reporter.name}: the network report names no relay path (logs in {WORK})")
if PROXY:
    traffic_from, time_from = PROXY.ask("stats"), time.time()
survivors = racers
if KILL:
    time.sleep(6)
    victim = guests[-1]
    victim.p.kill()
    survivors = [c for c in everyone if c is not victim]
    for c in survivors:
        c.wait(lambda l: l.startswith("race over 1"), 150)
    finals = None
elif FREEZE:
    time.sleep(4)
    victim = guests[-1]
    victim.p.send_signal(signal.SIGSTOP)
    frozen_at = time.time()
    frozen_lines = len(victim.lines)
    survivors = [c for c in everyone if c is not victim]
    removal = f"toast {victim.name} was removed from the race: nothing came from them for 8 seconds"
    try:
        for c in survivors:
            c.wait(lambda l: l == removal, 90)
    finally:
        victim.p.send_signal(signal.SIGCONT)
    # Its last pads left about when it froze (a race of two too); a loaded machine may show the
    # toast a little late.
    after = time.time() - frozen_at
    if not 7.5 <= after <= 14:
        sys.exit(f"the frozen player was removed {after:.1f} s after it froze (logs in {WORK})")
    victim.wait(lambda l: l.startswith("toast Left the lobby: the host removed you"), 60)
    for c in survivors:
        c.wait(lambda l: l.startswith("race over 1"), 150)
    finals = None
elif FREEZE_HOST:
    time.sleep(4)
    host.p.send_signal(signal.SIGSTOP)
    try:
        time.sleep(10)
    finally:
        host.p.send_signal(signal.SIGCONT)
    for c in survivors:
        c.wait(lambda l: l.startswith("race over 1"), 240)
    finals = None
else:
    last = 1 if one_race else 2
    for c in survivors:
        c.wait(lambda l: l.startswith("race over 1"), 240 * LAPS)
    if PROXY:
        traffic_to, time_to = PROXY.ask("stats"), time.time()
    for c in survivors if last > 1 else []:
        c.wait(lambda l: l.startswith(f"race over {last}"), 240)
    for c in survivors:
        if not any("Final standings" in l for l in c.lines):
            c.wait(lambda l: "Final standings" in l, 30)
    if BOTS:
        for c in survivors:
            if not any(l.startswith("toast ") and "race 1 of 2" in l and "Standings" in l for l in c.lines):
                sys.exit(f"{c.name} showed no standings after the cup's first race (logs in {WORK})")
            if not any(l.startswith("race 2 ") for l in c.lines):
                failed_early = f"{c.name} never started the cup's second race"
                sys.exit(failed_early + f" (logs in {WORK})")
        # The bots raced: every guest's standings, as they crossed the wire, have their rows.
        for g in guests:
            standings = [l for l in g.lines if l.startswith("toast ") and "Standings" in l]
            if not standings or not all(" (bot)" in l for l in standings):
                sys.exit(f"{g.name}'s standings name no bot: {standings} (logs in {WORK})")
# The finishes and standings each player shows come over the network: on a loaded machine they
# can come after its race ended, and each player is given the time to show what the first did.
end = time.time() + 30
while time.time() < end and any(shown(c, ["finished", "race 1 of", "race 2 of"]) != shown(survivors[0], ["finished", "race 1 of", "race 2 of"])
                                for c in survivors[1:]):
    time.sleep(0.2)
if BOTS:
    # The host goes: the guest that takes over copies a join command that names its relay, and a
    # fresh player joins with it.
    host.p.kill()
    heir = guests[0]
    heir.wait(lambda l: l.startswith("toast You are now the host!"), 120)
    command = heir.wait(lambda l: l.startswith("clipboard /lobby join "), 10)[len("clipboard "):]
    if "@" not in command:
        sys.exit(f"the new host's join command names no relay: {command!r} (logs in {WORK})")
    fresh = Client("Fresh", RELAY_ARGS + ["--relay-only", "on"])
    join(fresh, command, lambda l: l.startswith("roster ") and "*" in l and heir.id in l, 60)
    everyone = everyone + [fresh]
for c in everyone:
    c.quit()
rates = []
if PROXY and not KILL and not FREEZE:
    seconds = time_to - time_from
    racing = {c.index for c in racers}
    rates = sorted((traffic_to[k] - traffic_from.get(k, 0)) / seconds for k in traffic_to if set(k) <= racing)
for q in SERVERS:
    q.terminate()
    q.wait(timeout=10)

failed = []
hashes = []
everyone = racers
# A racer removed as silent raced on alone: its hashes after the stop are of its own race. In a
# race of two, the host's are compared with the frozen one's of the ticks before it froze.
compared = survivors if FREEZE and len(survivors) > 1 else everyone
for c in compared:
    h = {}
    for line in c.lines[:frozen_lines] if FREEZE and c is victim else c.lines:
        if line.startswith("hash "):
            _, race, tick, value = line.split()
            h[(race, tick)] = value
    hashes.append(h)
common_total = 0
for i in range(len(compared)):
    for j in range(i + 1, len(compared)):
        common = set(hashes[i]) & set(hashes[j])
        common_total += len(common)
        bad = sorted(k for k in common if hashes[i][k] != hashes[j][k])
        if bad:
            failed.append(f"{compared[i].name} and {compared[j].name} differ at {bad[:5]}")
if common_total == 0:
    failed.append("no hash was compared")
if APART:
    for c in survivors:
        gone = [l for l in c.lines if l.startswith("toast ") and ("removed" in l or "left the race" in l)]
        if gone:
            failed.append(f"{c.name} was told: {gone[0]}")
    for g in guests[:2]:
        with open(g.err.name) as f:
            if not any("over its link (no link): the host relays them" in l for l in f):
                failed.append(f"{g.name} never told the host it had no link to the other guest")
        # At the cup's second start the two are relayed from the first: the race goes once they
        # have loaded, without waiting out the 10 s mesh limit again.
        if not one_race:
            waited = g.when.get("race 2", 0) - g.when.get("loading 2", 0)
            if not 0 <= waited < 8:
                failed.append(f"{g.name}'s second race went {waited:.1f} s after its start")
if FREEZE_HOST:
    for c in everyone:
        gone = [l for l in c.lines if l.startswith("toast ") and ("removed" in l or "left the race" in l or "Left the lobby" in l)]
        if gone:
            failed.append(f"{c.name} was told: {gone[0]}")
for c in everyone:
    if any("Out of sync" in l for l in c.lines):
        failed.append(f"{c.name} reported a desynchronisation")


SPLIT = re.compile(r"^toast \+?\d+:\d\d\.\d\d$")
for c in survivors:
    # Between the end of one race and the start of the next no mark is passed: a split time shown
    # then is the last race's again.
    over = next((i for i, l in enumerate(c.lines) if l.startswith("race over 1")), None)
    second = next((i for i, l in enumerate(c.lines) if l.startswith("race 2 ")), None)
    if over is not None and second is not None:
        stale = [l for l in c.lines[over:second] if SPLIT.match(l)]
        if stale:
            failed.append(f"{c.name} showed the first race's split time again before the second: {stale}")

ref = shown(survivors[0], ["finished", "race 1 of", "race 2 of"])
for c in survivors[1:]:
    theirs = shown(c, ["finished", "race 1 of", "race 2 of"])
    if theirs != ref:
        failed.append(f"{c.name} saw other finishes or standings than {survivors[0].name}: {theirs} and {ref}")
if CUSTOM:
    for g in guests:
        if "toast Got the track Host Loop" not in g.lines:
            failed.append(f"{g.name} did not get the host's track")
if not any("finished" in l for l in ref):
    failed.append("nobody finished")
if failed:
    sys.exit("\n".join(failed) + f"\n(logs in {WORK})")
if rates:
    print(f"UDP during the first race, per player and link each way: {rates[0] / 1000:.2f} to {rates[-1] / 1000:.2f} KB/s, "
          f"mean {sum(rates) / len(rates) / 1000:.2f} KB/s over {len(rates)} links")
print(f"lobby race with {PLAYERS} players{' and a kill' if KILL else ''}{' and a removal' if FREEZE else ''}{' whose host stood still' if FREEZE_HOST else ''}{' on the track of the host' if CUSTOM else ''}"
      f"{' through a relay' if RELAYED else ''}{' with bots, a take-over and a fresh player' if BOTS else ''}"
      f"{' after the host left' if HOST_LEAVES else ''}"
      f"{' through a clean proxy' if CLEAN else ' through a lossy proxy' if PROXY else ''}"
      f"{' that cuts two guests apart' if APART else ''}: ok, {common_total} hashes compared")
PASSED = True
# The logs are kept for a failed run only: the players' data directories hold whole tracks.
for c in CLIENTS:
    c.err.close()
shutil.rmtree(WORK, ignore_errors=True)
