#!/usr/bin/env python3
"""A net_peer host under 32 dialers that connect with a fresh key each and never say Hello, as
processes on loopback: an honest player who joins from another address in the middle of the flood
is listed within 2 s, one from the flood's own address within 10 s, and the host's memory grows by
less than 100 MB. Usage: net_peer_mute.py NET_PEER MUTE_DIALER"""
import os, sys, time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from processes import NetPeer, fail, free_port, hold_little_freed_memory, peak_kib, start  # noqa: E402

NET_PEER, MUTE_DIALER = sys.argv[1], sys.argv[2]
DIALERS, PROCESSES, SECONDS = 32, 4, 12
hold_little_freed_memory()


host = NetPeer(NET_PEER, "Host", [], port=free_port())
host_id = host.wait("Address")["addr"]
before = peak_kib(host.p.pid)
floods = [start([MUTE_DIALER, "--to", f"127.0.0.1:{host.port}", "--id", host_id, "--dialers", str(DIALERS // PROCESSES),
                 "--seconds", str(SECONDS)]) for _ in range(PROCESSES)]
time.sleep(SECONDS / 3)
asked = time.time()
guest = NetPeer(NET_PEER, "Guest", ["--address", "127.0.0.2", "--join", host_id, "--peer", f"{host_id}=127.0.0.1:{host.port}"], port=free_port())
guest.wait("Roster", lambda e: len(e["players"]) == 2, limit=20)
took = time.time() - asked
# A player on the flood's own address: the host may push its connection out with the flood's,
# before its Hello is taken, and it dials again until it is listed.
asked_beside = time.time()
beside = NetPeer(NET_PEER, "Beside", ["--address", "127.0.0.1", "--join", host_id, "--peer", f"{host_id}=127.0.0.1:{host.port}"],
                 port=free_port())
beside.wait("Roster", lambda e: len(e["players"]) == 3, limit=20)
took_beside = time.time() - asked_beside
opened = 0
for f in floods:
    out, _ = f.communicate(timeout=SECONDS + 30)
    opened += int(out.split()[1]) if out.startswith("opened") else 0
peak = peak_kib(host.p.pid)
print(f"{DIALERS} mute dialers: {opened} connections stood; the honest join took {took * 1000:.0f} ms, "
      f"{took_beside * 1000:.0f} ms from the flood's address; "
      f"the host's peak memory {before // 1024} MB before, {peak // 1024} MB under the flood")
if opened < 10 * DIALERS:
    fail(f"only {opened} of the flood's connections stood: no flood")
if took > 2.0:
    fail(f"the honest player was listed {took:.2f} s after it joined")
if peak - before > 100 * 1024:
    fail(f"the host's memory grew from {before // 1024} MB to {peak // 1024} MB")
if took_beside > 10.0:
    fail(f"the player beside the flood was listed {took_beside:.2f} s after it joined")
guest.send(cmd="Say", text="still here")
if host.wait("Chat")["text"] != "still here":
    fail("the host did not hear the honest player")
beside.end()
guest.end()
host.end()
