"""Programs that a test script drives over their standard streams: every process started here is
killed when the script ends, however it ends, so that a failed check leaves nothing running behind
the test runner; a failure kills them at once and ends the script with its reason."""
import atexit, json, os, queue, socket, subprocess, sys, threading, time

STARTED = []


@atexit.register
def _kill_leftovers():
    for p in STARTED:
        if p.poll() is None:
            p.kill()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, **popen):
    """Starts `args` with pipes for its standard input and output, text a line at a time; `popen`
    adds to or overrides the Popen arguments."""
    options = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    options.update(popen)
    p = subprocess.Popen(args, **options)
    STARTED.append(p)
    return p


def hold_little_freed_memory():
    """Under AddressSanitizer (ignored otherwise) freed memory is held back, 256 MB of it by default,
    and a flood frees thousands of connections: that hold is no memory a process keeps. The
    processes started after this hold 16 MB."""
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16",
                                                         "thread_local_quarantine_size_kb=256"]))


def peak_kib(pid):
    """The most memory process `pid` has held so far, in KiB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def fail(why):
    for p in STARTED:
        if p.poll() is None:
            p.kill()
    sys.exit(why)


def first_line(p, what, limit=15):
    """The first line `p` prints, within `limit` seconds; fails when it prints none."""
    out = queue.Queue()
    threading.Thread(target=lambda: out.put(p.stdout.readline()), daemon=True).start()
    try:
        line = out.get(timeout=limit).strip()
    except queue.Empty:
        fail(f"{what} printed nothing")
    if not line:
        fail(f"{what} ended")
    return line


class NetPeer:
    """A tools/net_peer process: JSON commands in, JSON events out."""

    def __init__(self, exe, name, args, port=0):
        self.name, self.port = name, port
        self.p = start([exe, "--port", str(port), "--nickname", name] + args)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.events.put(json.loads(line))

    def send(self, **cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()

    def wait(self, kind, pred=lambda e: True, limit=15):
        """The next event of `kind` that `pred` holds of, within `limit` seconds; the events before
        it are passed over. A "Failed" event fails the script."""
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
