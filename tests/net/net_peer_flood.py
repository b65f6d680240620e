#!/usr/bin/env python3
"""A net_peer host under 300 handshakes a second that never finish, from one address, as processes
on loopback: the flood follows each Retry the host sends and goes no further. An honest player who
joins from another address once the flood has held the host for its handshake limit is listed
within 2 s on a quiet machine (the bound here, 5 s, allows for a loaded one, the process's own
start included), the host keeps hearing it, and the host's memory grows by less than 100 MB.
Usage: net_peer_flood.py NET_PEER INITIAL_FLOOD"""
import os, sys, time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import NetPeer, fail, free_port, hold_little_freed_memory, peak_kib, start  # noqa: E402

NET_PEER, INITIAL_FLOOD = sys.argv[1], sys.argv[2]
RATE, SECONDS, HANDSHAKE_LIMIT, BOUND = 300, 12, 5, 5.0
hold_little_freed_memory()


host = NetPeer(NET_PEER, "Host", [], port=free_port())
host_id = host.wait("Address")["addr"]
before = peak_kib(host.p.pid)
flood = start([INITIAL_FLOOD, "--to", f"127.0.0.1:{host.port}", "--id", host_id, "--rate", str(RATE), "--seconds", str(SECONDS),
               "--follow-retry"])
# The flood's stalled handshakes, each held until the host's handshake limit, pile up for as long.
time.sleep(HANDSHAKE_LIMIT + 1)
asked = time.time()
guest = NetPeer(NET_PEER, "Guest", ["--address", "127.0.0.2", "--join", host_id, "--peer", f"{host_id}=127.0.0.1:{host.port}"], port=free_port())
guest.wait("Roster", lambda e: len(e["players"]) == 2, limit=20)
took = time.time() - asked
guest.send(cmd="Say", text="still here")
if host.wait("Chat")["text"] != "still here":
    fail("the host did not hear the honest player")
out, _ = flood.communicate(timeout=SECONDS + 30)
words = out.split()
initials = int(words[1]) if words and words[0] == "initials" else 0
peak = peak_kib(host.p.pid)
print(f"{RATE} unfinished handshakes a second from one address: {out.strip()}; the honest join took {took * 1000:.0f} ms; "
      f"the host's peak memory {before // 1024} MB before, {peak // 1024} MB under the flood")
if initials < RATE * SECONDS // 2:
    fail(f"only {initials} Initials went out: no flood")
if took > BOUND:
    fail(f"the honest player was listed {took:.2f} s after it joined")
if peak - before > 100 * 1024:
    fail(f"the host's memory grew from {before // 1024} MB to {peak // 1024} MB")
guest.end()
host.end()
