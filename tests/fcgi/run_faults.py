#!/usr/bin/env python3
"""The responder's protocol, bad-input and fault cases, each with its defined result, against a
real quillmere-fcgi speaking to a raw FastCGI client (no web server in between).

usage: run_faults.py RESPONDER PROGRAM [--isolate]

RESPONDER is the built quillmere-fcgi, PROGRAM the CGI program whose direct runs give the expected
bytes. Every responder is started in a temporary directory on a unix socket (and one on TCP) and
stopped by its process id, serving in its workers' own processes (the default) or, with
--isolate, in a child forked for each request; where the two modes differ, each case checks its
mode's result. Exit status: 0 when every case passed, 1 otherwise.
"""

import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

import fcgi_client as fc
from fcgi_client import children, descendants

BASE_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C"}
MODE = []  # ["--isolate"], or nothing for the default

SITE_FILES = {
    "quillmere.cfg": b"SCRIPT_PERL perl\n",
    "quillmere.usr": b"""echo pages/echo.html
many pages/many.html
env pages/env.html
slow pages/slow.html
nap pages/nap.html
noisy pages/noisy.html
big pages/big.html
tidy pages/tidy.html
orphan pages/orphan.html
""",
    "pages/echo.html": b"[<SPECIAL TYPE=DISPLAY NAME=q>]",
    "pages/many.html": b"[<SPECIAL TYPE=DISPLAY NAME=P0>][<SPECIAL TYPE=DISPLAY NAME=P9999>]",
    "pages/env.html": (
        b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
        b"use Cwd; opendir(my $d, '/proc/self/fd'); my @fds = sort grep { /^\\d+$/ } readdir $d;\n"
        b"print join(' ', map { \"$_=$ENV{$_}\" } grep { /^(X|Y|REQUEST_METHOD)$/ } sort keys %ENV),"
        b" ' cwd=', getcwd(), ' fds=', join(',', @fds);\n"
        b"--></SCRIPT>"
    ),
    "pages/slow.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\nsleep 1000; print 'late';\n--></SCRIPT>",
    "pages/nap.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\nselect(undef, undef, undef, 1.5); print 'woke';\n--></SCRIPT>",
    "pages/noisy.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\nprint STDERR \"to the log\\n\"; print 'page';\n--></SCRIPT>",
    "pages/big.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\nprint 'x' x 5000000;\n--></SCRIPT>",
    "pages/tidy.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n$SIG{TERM} = sub { select(undef, "
                       b"undef, undef, 0.3); open(my $t, '>', '../tidied'); exit 1 };\nsleep 1000;\n"
                       b"--></SCRIPT>",
    "pages/orphan.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\nif (!fork) { close STDOUT; "
                         b"sleep 1000; exit } print 'left one';\n--></SCRIPT>",
}


def write_site(root, name="site"):
    site = os.path.join(root, name)
    for rel, data in SITE_FILES.items():
        path = os.path.join(site, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return site


class Responder:
    def __init__(self, binary, base, site_args, extra=(), name="r", listen=None, stdin=None,
                 pass_fds=(), env=None, preexec=None, wait=True):
        self.address = listen or os.path.join(base, name + ".sock")
        listen_args = [] if stdin is not None or pass_fds else [
            "--listen", self.address if isinstance(self.address, str) and self.address.startswith("unix:")
            else ("unix:" + self.address if isinstance(self.address, str) else
                  f"{self.address[0]}:{self.address[1]}")]
        if isinstance(self.address, str) and self.address.startswith("unix:"):
            self.address = self.address[5:]
        self.log = open(os.path.join(base, name + ".log"), "ab")
        self.proc = subprocess.Popen([binary] + MODE + site_args + listen_args + list(extra),
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, env=env or BASE_ENV,
                                     pass_fds=pass_fds, preexec_fn=preexec)
        if wait:
            fc.wait_for_socket(self.address)

    def workers(self):
        return sorted(children(self.proc.pid))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                for pid in descendants(self.proc.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def params(query, **extra):
    items = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "QUERY_STRING": query}
    items.update(extra)
    return items


def cgi_run(program, site, items, body=b""):
    env = dict(BASE_ENV)
    env.update(items)
    done = subprocess.run([program], input=body, stdout=subprocess.PIPE, env=env, cwd=site,
                          timeout=60)
    return done.stdout, done.returncode


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} (after {seconds} s)")


def closed_without_end(sock, seconds):
    """Reads until the connection closes; True when no FCGI_END_REQUEST came first."""
    answer = fc.Reader(sock).answer(seconds=seconds)
    return answer.end is None


# ---------------------------------------------------------------------------------------------

def case_answers_as_the_cgi(ctx):
    """GET, POST with its body in small records, error pages: the CGI's bytes and exit status."""
    rows = [
        (params("echo&q=<a>&x"), b""),
        (params("", REQUEST_METHOD="POST", CONTENT_LENGTH="14"), b"echo=&q=posted"),
        (params("&&=v"), b""),
        (params("nosuch"), b""),
        # A body of several megabytes, and the page it makes.
        (params("", REQUEST_METHOD="POST", CONTENT_LENGTH="3000008"), b"echo=&q=" + b"x" * 3000000),
    ]
    for items, body in rows:
        with fc.connect(ctx.r.address) as sock:
            data = fc.begin(1) + fc.stream(fc.PARAMS, 1, fc.pairs(
                [(k.encode(), v.encode()) for k, v in items.items()])) + fc.stream(
                fc.STDIN, 1, body, piece=3)
            sock.sendall(data)
            answer = fc.Reader(sock).answer()
        stdout, status = cgi_run(ctx.program, ctx.site, items, body)
        expect(answer.stdout == stdout, f"stdout {answer.stdout!r}, the CGI wrote {stdout!r}")
        expect(answer.end == (status, 0), f"end {answer.end}, the CGI exited {status}")


def case_stderr_goes_out_as_fcgi_stderr(ctx):
    answer = fc.ask(ctx.r.address, params("noisy"))
    expect(answer.cgi()[2] == b"page", f"body {answer.stdout!r}")
    expect(answer.stderr == b"to the log\n", f"stderr {answer.stderr!r}")
    types = [r[0] for r in answer.records]
    expect(types[-3:] == [fc.STDOUT, fc.STDERR, fc.END_REQUEST] or
           types[-3:] == [fc.STDERR, fc.STDOUT, fc.END_REQUEST], f"record types {types}")


def case_request_sees_cgi_setup(ctx):
    """Parameters over the starting environment, the site as working directory, fds 0, 1, 2."""
    answer = fc.ask(ctx.r.address, params("env", X="1"))
    body = answer.cgi()[2].decode()
    expect(f"cwd={ctx.site}" in body, body)
    expect("X=1" in body and "REQUEST_METHOD=GET" in body, body)
    # perl's own opendir takes one descriptor more while it lists them.
    expect(body.endswith("fds=0,1,2,3"), body)
    again = fc.ask(ctx.r.address, params("env", Y="2")).cgi()[2].decode()
    expect("X=" not in again and "Y=2" in again, f"the next request sees {again}")


def case_get_values(ctx):
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.record(fc.GET_VALUES, 0, fc.pairs(
            [(b"FCGI_MPXS_CONNS", b""), (b"FCGI_MAX_CONNS", b""), (b"FCGI_MAX_REQS", b"")])) +
            fc.record(77, 0, b""))
        reader = fc.Reader(sock)
        rtype, rid, content = reader.next_record(time.monotonic() + 10)
        expect(rtype == fc.GET_VALUES_RESULT and rid == 0, f"record {rtype}")
        expect(content == fc.pairs([(b"FCGI_MPXS_CONNS", b"0"), (b"FCGI_MAX_CONNS", b"2"),
                                    (b"FCGI_MAX_REQS", b"2")]), f"values {content!r}")
        rtype, rid, content = reader.next_record(time.monotonic() + 10)
        expect(rtype == fc.UNKNOWN_TYPE and content[0] == 77, f"record {rtype} {content!r}")


def case_keep_connection(ctx):
    with fc.connect(ctx.r.address) as sock:
        reader = fc.Reader(sock)
        for i, q in enumerate([b"one", b"two"]):
            sock.sendall(fc.request_bytes(params("echo&q=" + q.decode()), request_id=5 + i,
                                          keep=True))
            answer = reader.answer(request_id=5 + i)
            expect(answer.end == (0, 0) and answer.cgi()[2] == b"[" + q + b"]",
                   f"request {i}: {answer.stdout!r} {answer.end}")
        expect(not reader.closed, "the connection closed in spite of FCGI_KEEP_CONN")
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.request_bytes(params("echo&q=x")))
        reader = fc.Reader(sock)
        expect(reader.answer().end == (0, 0), "no end")
        expect(reader.next_record(time.monotonic() + 5) is None,
               "the connection stayed open without FCGI_KEEP_CONN")


def case_second_request_refused(ctx):
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.begin(1) + fc.begin(2, keep=True) + fc.stream(
            fc.PARAMS, 1, fc.pairs([(b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", b"echo&q=1")]))
            + fc.stream(fc.STDIN, 1, b""))
        reader = fc.Reader(sock)
        refused = reader.answer(request_id=2)
        expect(refused.end == (0, 1), f"request 2 ended {refused.end}, not FCGI_CANT_MPX_CONN")
        first = reader.answer(request_id=1)
        expect(first.end == (0, 0) and first.cgi()[2] == b"[1]", f"request 1: {first.stdout!r}")


def case_unknown_role(ctx):
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.begin(3, role=2))
        reader = fc.Reader(sock)
        answer = reader.answer(request_id=3)
        expect(answer.end == (0, 3), f"end {answer.end}, not FCGI_UNKNOWN_ROLE")
        expect(reader.next_record(time.monotonic() + 5) is None, "connection left open")


def case_malformed_records_close_the_connection(ctx):
    big = 2 * 1024 * 1024
    rows = {
        "a version-2 record": fc.record(fc.BEGIN_REQUEST, 1, struct.pack(">HB5x", 1, 0), version=2),
        "a body before the parameters end": fc.begin(1) + fc.record(fc.STDIN, 1, b"x"),
        "a pair longer than its stream": fc.begin(1) + fc.record(fc.PARAMS, 1, b"\x01\x7fAshort")
        + fc.record(fc.PARAMS, 1),
        "a parameter stream over 2 MiB": fc.begin(1) + fc.stream(
            fc.PARAMS, 1, fc.pairs([(b"V", b"v" * big)])),
        "a begin record of 3 bytes": fc.record(fc.BEGIN_REQUEST, 1, b"\0\1\0"),
    }
    for name, data in rows.items():
        with fc.connect(ctx.r.address) as sock:
            try:
                sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            expect(closed_without_end(sock, 10), f"{name}: answered, not closed")
    # A record cut short by a client that goes away, then a good request.
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.begin(1)[:5])
    expect(fc.ask(ctx.r.address, params("echo&q=ok")).cgi()[2] == b"[ok]", "not served after")


def case_ten_thousand_parameters(ctx):
    items = [(f"P{i}".encode(), f"v{i}".encode()) for i in range(10000)]
    items += [(b"REQUEST_METHOD", b"GET"), (b"QUERY_STRING", b"many")]
    answer = fc.ask(ctx.r.address, items)
    expect(answer.cgi()[2] == b"[v0][v9999]", f"body {answer.stdout[-80:]!r}")


def case_one_byte_a_second(ctx):
    """Before its request begins: closed at the idle timeout (2 s). After: at the request timeout
    (3 s). Either way the other worker keeps answering."""
    for name, prefix, low, high in [("no request begun", b"", 1.5, 6),
                                    ("inside the parameters", fc.begin(1), 2.5, 7)]:
        with fc.connect(ctx.r.address) as sock:
            sock.sendall(prefix)
            started = time.monotonic()
            data = fc.stream(fc.PARAMS, 1, fc.pairs([(b"Q", b"x" * 40)]))
            sock.setblocking(False)
            ended = None
            asked = False
            for byte in data:
                try:
                    sock.send(bytes([byte]))
                    if sock.recv(100) == b"":
                        ended = time.monotonic()
                        break
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    ended = time.monotonic()
                    break
                if not asked:
                    t = time.monotonic()
                    expect(fc.ask(ctx.r.address, params("echo&q=meanwhile")).cgi()[2] ==
                           b"[meanwhile]", "no answer while a connection trickles")
                    expect(time.monotonic() - t < 2, "the answer waited for the trickling")
                    asked = True
                time.sleep(0.5)
            expect(ended is not None, f"{name}: never closed")
            expect(low <= ended - started <= high, f"{name}: closed after {ended - started:.1f} s")


def case_thousand_idle_connections(ctx):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    r = Responder(ctx.binary, ctx.base, ["--site", ctx.site],
                  ["--workers", "8", "--idle-timeout", "2"], name="idle")
    idle = [fc.connect(r.address) for _ in range(1000)]
    try:
        started = time.monotonic()
        answer = fc.ask(r.address, params("echo&q=behind"), seconds=60)
        took = time.monotonic() - started
        expect(answer.cgi()[2] == b"[behind]", f"body {answer.stdout!r}")
        # Each worker gives up an idle connection for a waiting one in 25 to 75 ms.
        expect(took < 20, f"answered only after {took:.1f} s")
        # Every idle connection is closed by the idle timeout (2 s) or for a waiting one.
        deadline = time.monotonic() + 30
        for sock in idle:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            expect(sock.recv(1) == b"", "an idle connection got bytes")
    finally:
        for sock in idle:
            sock.close()
        r.stop()


def case_client_gone_mid_response(ctx):
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.request_bytes(params("big")))
        sock.recv(1000)
    wait_until(lambda: len(descendants(ctx.r.proc.pid)) == 2, 10,
               "the request's processes outlived its client")
    expect(fc.ask(ctx.r.address, params("echo&q=next")).cgi()[2] == b"[next]", "no next answer")


def pool_full(ctx, before):
    """Waits until the pool has its two workers again, none of `before` among them."""
    wait_until(lambda: len(ctx.r.workers()) == 2 and not set(before) & set(ctx.r.workers()), 5,
               "the worker was not replaced")


def busy_worker(ctx, workers):
    """The worker whose request's script runs, once one does."""
    wait_until(lambda: any(children(w) for w in workers), 5, "the request never started")
    return next(w for w in workers if children(w))


def case_script_that_never_ends(ctx):
    """Ended at the request timeout (3 s) as a web server ends a CGI: SIGTERM to the script, which
    ends it. A worker that ran it in its own process is replaced."""
    workers = ctx.r.workers()
    started = time.monotonic()
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.request_bytes(params("slow")))
        busy = busy_worker(ctx, workers)
        expect(closed_without_end(sock, 20), "a timed-out request was ended as complete")
    took = time.monotonic() - started
    expect(2.5 <= took <= 8, f"stopped after {took:.1f} s, the request timeout is 3 s")
    wait_until(lambda: len(descendants(ctx.r.proc.pid)) == 2, 5, "the script outlived the timeout")
    if not ctx.isolate:
        pool_full(ctx, [busy])


def case_timed_out_script_may_tidy_up(ctx):
    """A script that takes SIGTERM tidies up before it ends: told to end, not killed at once."""
    tidied = os.path.join(ctx.site, "tidied")
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.request_bytes(params("tidy")))
        expect(closed_without_end(sock, 20), "a timed-out request was ended as complete")
    wait_until(lambda: os.path.exists(tidied), 5, "the script was not let tidy up")
    os.unlink(tidied)
    wait_until(lambda: len(descendants(ctx.r.proc.pid)) == 2, 5, "the script outlived the timeout")


def case_abort(ctx):
    """FCGI_ABORT_REQUEST while the script runs: the script is told to end (SIGTERM) and the
    request ended with 143, as the CGI program ended so exits. --isolate goes on with the
    connection; a worker that served it in its own process is replaced, closing it."""
    workers = ctx.r.workers()
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.request_bytes(params("slow"), keep=True))
        busy = busy_worker(ctx, workers)
        started = time.monotonic()
        sock.sendall(fc.record(fc.ABORT_REQUEST, 1))
        reader = fc.Reader(sock)
        answer = reader.answer(seconds=10)
        expect(answer.end == (128 + 15, 0), f"end {answer.end}")
        expect(time.monotonic() - started < 2, "the abort waited for the request timeout")
        wait_until(lambda: len(descendants(ctx.r.proc.pid)) == 2, 5, "the aborted script lives")
        if ctx.isolate:
            sock.sendall(fc.request_bytes(params("echo&q=after"), request_id=2, keep=True))
            expect(reader.answer(request_id=2).cgi()[2] == b"[after]", "connection unusable after")
        else:
            expect(reader.next_record(time.monotonic() + 5) is None, "the connection stayed open")
            pool_full(ctx, [busy])
    # An abort before the body has ended: nothing runs.
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.begin(3, keep=True) + fc.stream(fc.PARAMS, 3, fc.pairs(
            [(b"REQUEST_METHOD", b"POST"), (b"CONTENT_LENGTH", b"10"), (b"QUERY_STRING", b"")]))
            + fc.record(fc.STDIN, 3, b"echo=") + fc.record(fc.ABORT_REQUEST, 3))
        reader = fc.Reader(sock)
        answer = reader.answer(request_id=3, seconds=10)
        expect(answer.end is not None and answer.stdout == b"", f"aborted early: {answer.end}")
        sock.sendall(fc.request_bytes(params("echo&q=again"), request_id=4, keep=True))
        expect(reader.answer(request_id=4).cgi()[2] == b"[again]", "connection unusable after")


def case_client_gone_while_the_script_runs(ctx):
    """The web server closes the connection while the script runs: the script is ended at once,
    not at the request timeout."""
    workers = ctx.r.workers()
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.request_bytes(params("slow")))
        busy = busy_worker(ctx, workers)
    closed = time.monotonic()
    wait_until(lambda: len(descendants(ctx.r.proc.pid)) == 2, 5, "the script outlived its client")
    expect(time.monotonic() - closed < 2, "the script lived on to the request timeout")
    if not ctx.isolate:
        pool_full(ctx, [busy])
    expect(fc.ask(ctx.r.address, params("echo&q=next")).cgi()[2] == b"[next]", "no next answer")


def case_leftover_processes_end_with_the_request(ctx):
    """A script that leaves a process running in the background: it is ended with the request,
    and the worker goes on."""
    workers = ctx.r.workers()
    started = time.monotonic()
    answer = fc.ask(ctx.r.address, params("orphan"))
    expect(answer.end == (0, 0) and answer.cgi()[2] == b"left one",
           f"body {answer.stdout!r}, end {answer.end}")
    expect(time.monotonic() - started < 2, "the answer waited for the background process")
    wait_until(lambda: len(descendants(ctx.r.proc.pid)) == 2, 5, "the background process lives")
    expect(ctx.r.workers() == workers, "a worker was replaced")


def case_worker_killed_mid_request(ctx):
    workers = ctx.r.workers()
    with fc.connect(ctx.r.address) as sock:
        sock.sendall(fc.request_bytes(params("slow")))
        busy = busy_worker(ctx, workers)
        os.kill(busy, signal.SIGKILL)
        expect(closed_without_end(sock, 10), "an answer came from a killed worker")
    pool_full(ctx, [busy])
    wait_until(lambda: len(descendants(ctx.r.proc.pid)) == 2, 5,
               "the killed worker's request processes live on")
    expect(fc.ask(ctx.r.address, params("echo&q=alive")).cgi()[2] == b"[alive]", "no answer")


def case_max_requests_replaces_workers(ctx):
    """One worker, so that it serves every request: after each 10 it is replaced."""
    r = Responder(ctx.binary, ctx.base, ["--site", ctx.site],
                  ["--workers", "1", "--max-requests", "10"], name="max")
    seen = set(r.workers())
    for i in range(30):
        expect(fc.ask(r.address, params(f"echo&q={i}")).cgi()[2] == f"[{i}]".encode(), "lost")
        if i % 10 == 9:
            wait_until(lambda: len(r.workers()) == 1 and not seen & set(r.workers()), 5,
                       f"the worker was not replaced after request {i + 1}")
            seen |= set(r.workers())
    r.stop()


def case_sigterm_finishes_requests_in_flight(ctx):
    r = Responder(ctx.binary, ctx.base, ["--site", ctx.site], ["--workers", "2"], name="term")
    with fc.connect(r.address) as sock:
        sock.sendall(fc.request_bytes(params("nap")))
        wait_until(lambda: len(descendants(r.proc.pid)) > 2, 5, "the request never started")
        r.proc.send_signal(signal.SIGTERM)
        answer = fc.Reader(sock).answer(seconds=10)
        expect(answer.end == (0, 0) and answer.cgi()[2] == b"woke", f"in flight: {answer.stdout!r}")
    r.proc.wait(timeout=10)
    expect(r.proc.returncode == 0, f"exit status {r.proc.returncode}")
    expect(not os.path.exists(r.address), "the socket file is left")
    r.stop()


def case_handed_over_sockets(ctx):
    """Descriptor 0 as the listening socket, and systemd's LISTEN_FDS."""
    path = os.path.join(ctx.base, "fd0.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
    r = Responder(ctx.binary, ctx.base, ["--site", ctx.site], ["--workers", "1"], name="fd0",
                  listen=path, stdin=listener.fileno())
    listener.close()
    expect(fc.ask(path, params("echo&q=fd0")).cgi()[2] == b"[fd0]", "descriptor 0 not served")
    r.stop()

    path = os.path.join(ctx.base, "sd.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
    fd = listener.fileno()
    # The shell puts the socket on descriptor 3 and names its own process, which exec keeps.
    shell = ["sh", "-c", f'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" "$@" 3<&{fd} {fd}<&-', ctx.binary]
    log = open(os.path.join(ctx.base, "sd.log"), "ab")
    proc = subprocess.Popen(shell + MODE + ["--site", ctx.site, "--workers", "1"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=BASE_ENV,
                            pass_fds=(fd,))
    listener.close()
    try:
        answer = fc.ask(path, params("env", X="sd"))
        body = answer.cgi()[2].decode()
        expect("X=sd" in body and body.endswith("fds=0,1,2,3"), f"socket activation: {body}")
        env_answer = fc.ask(path, [("REQUEST_METHOD", "GET"), ("QUERY_STRING", "echo")])
        expect(env_answer.end == (0, 0), "no answer")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
        log.close()


def case_tcp_needs_allowed_peers(ctx):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    refused = subprocess.run([ctx.binary] + MODE + ["--site", ctx.site, "--listen",
                              f"127.0.0.1:{port}"], capture_output=True, timeout=10)
    expect(refused.returncode == 2 and b"--allow" in refused.stderr, "TCP without --allow ran")
    for allow, answered in [("10.9.8.7", False), ("127.0.0.1", True)]:
        r = Responder(ctx.binary, ctx.base, ["--site", ctx.site],
                      ["--workers", "1", "--allow", allow], name="tcp" + allow,
                      listen=("127.0.0.1", port))
        with fc.connect(("127.0.0.1", port)) as sock:
            sock.sendall(fc.request_bytes(params("echo&q=tcp")))
            answer = fc.Reader(sock).answer(seconds=10)
        expect((answer.end is not None) == answered, f"--allow {allow}: end {answer.end}")
        r.stop()


def case_sites_chosen_by_script_filename(ctx):
    other = write_site(ctx.base, "other")
    with open(os.path.join(other, "pages/echo.html"), "wb") as f:
        f.write(b"other:[<SPECIAL TYPE=DISPLAY NAME=q>]")
    r = Responder(ctx.binary, ctx.base, ["--site", ctx.site, "--site", other], ["--workers", "1"],
                  name="sites")
    rows = [(os.path.join(other, "quillmere.cgi"), 200, b"other:[z]"),
            (os.path.join(ctx.site, "quillmere.cgi"), 200, b"[z]"),
            (os.path.join(ctx.site, "../other/quillmere.cgi"), 404, b"no site serves this script\n"),
            ("/etc/quillmere.cgi", 404, b"no site serves this script\n")]
    for script, status, body in rows:
        answer = fc.ask(r.address, params("echo&q=z", SCRIPT_FILENAME=script))
        got = answer.cgi()
        expect(got[0] == status and got[2] == body, f"{script}: {got}")
    r.stop()


def case_edited_site_files_are_read_again(ctx):
    """One worker: each of the configuration file and the alias file edited in place and replaced
    by rename, between two requests within one second and at the same size, is seen by the very
    next request, as a fresh CGI run sees it."""
    site = write_site(ctx.base, "edited")
    files = {"quillmere.cfg": b"SCRIPT_PERL perl\nQV   one\n",
             "quillmere.usr": b"word pages/word.html\n",
             "pages/word.html": b"[<SPECIAL TYPE=DISPLAY NAME=QV>]",
             "pages/wore.html": b"wore:[<SPECIAL TYPE=DISPLAY NAME=QV>]"}
    for rel, data in files.items():
        with open(os.path.join(site, rel), "wb") as f:
            f.write(data)
    # Files changed within the last seconds are read on every request: these have stood long
    # enough to be kept by the worker.
    time.sleep(3.2)
    r = Responder(ctx.binary, ctx.base, ["--site", site], ["--workers", "1"], name="edited")
    try:
        worker = r.workers()

        def page():
            answer = fc.ask(r.address, params("word"))
            stdout, status = cgi_run(ctx.program, site, params("word"))
            expect(answer.stdout == stdout, f"stdout {answer.stdout!r}, the CGI wrote {stdout!r}")
            return answer.cgi()[2]

        first = page()
        expect(first == b"[one]" and page() == b"[one]", f"the first page {first!r}")
        with open(os.path.join(site, "quillmere.cfg"), "r+b") as f:
            f.write(b"SCRIPT_PERL perl\nQV   two\n")
        expect(page() == b"[two]", "the edited configuration file")
        replacement = os.path.join(site, "quillmere.usr.new")
        with open(replacement, "wb") as f:
            f.write(b"word pages/wore.html\n")
        os.rename(replacement, os.path.join(site, "quillmere.usr"))
        expect(page() == b"wore:[two]", "the replaced alias file")
        # And the other way round: the configuration file replaced, the alias file edited.
        replacement = os.path.join(site, "quillmere.cfg.new")
        with open(replacement, "wb") as f:
            f.write(b"SCRIPT_PERL perl\nQV   tri\n")
        os.rename(replacement, os.path.join(site, "quillmere.cfg"))
        expect(page() == b"wore:[tri]", "the replaced configuration file")
        with open(os.path.join(site, "quillmere.usr"), "r+b") as f:
            f.write(b"word pages/word.html\n")
        expect(page() == b"[tri]", "the edited alias file")
        expect(r.workers() == worker, f"workers {worker}, then {r.workers()}")
    finally:
        r.stop()


CASES = [case_answers_as_the_cgi, case_stderr_goes_out_as_fcgi_stderr, case_request_sees_cgi_setup,
         case_get_values, case_keep_connection, case_second_request_refused, case_unknown_role,
         case_malformed_records_close_the_connection, case_ten_thousand_parameters,
         case_one_byte_a_second, case_thousand_idle_connections, case_client_gone_mid_response,
         case_script_that_never_ends, case_timed_out_script_may_tidy_up, case_abort,
         case_client_gone_while_the_script_runs, case_leftover_processes_end_with_the_request,
         case_worker_killed_mid_request,
         case_max_requests_replaces_workers, case_sigterm_finishes_requests_in_flight,
         case_handed_over_sockets, case_tcp_needs_allowed_peers,
         case_sites_chosen_by_script_filename, case_edited_site_files_are_read_again]


class Context:
    pass


def main():
    if sys.argv[3:] not in ([], ["--isolate"]) or len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    ctx = Context()
    ctx.binary = os.path.abspath(sys.argv[1])
    ctx.program = os.path.abspath(sys.argv[2])
    ctx.isolate = sys.argv[3:] == ["--isolate"]
    MODE[:] = sys.argv[3:]
    failures = 0
    cases = CASES
    with tempfile.TemporaryDirectory(prefix="quillmere-fcgi-faults.") as base:
        ctx.base = base
        ctx.site = write_site(base)
        ctx.r = Responder(ctx.binary, base, ["--site", ctx.site],
                          ["--workers", "2", "--request-timeout", "3", "--idle-timeout", "2"])
        try:
            chosen = os.environ.get("FCGI_CASES", "").split(",")
            cases = [c for c in CASES if chosen == [""] or c.__name__[5:] in chosen]
            for case in cases:
                started = time.monotonic()
                try:
                    case(ctx)
                    print(f"  ok   {case.__name__[5:]} ({time.monotonic() - started:.1f} s)")
                except Exception:
                    failures += 1
                    print(f"  FAIL {case.__name__[5:]}")
                    print("       " + traceback.format_exc().strip().replace("\n", "\n       "))
                if ctx.r.proc.poll() is not None:
                    print("  FAIL the responder died")
                    failures += 1
                    break
        finally:
            ctx.r.stop()
            log = ""
            for name in sorted(os.listdir(base)):
                if name.endswith(".log"):
                    with open(os.path.join(base, name), "rb") as f:
                        log += f"--- {name}\n" + f.read().decode("utf-8", "replace")[-2000:]
    mode = "--isolate" if ctx.isolate else "in-process"
    print(f"responder faults ({mode}): {len(cases) - failures} of {len(cases)} cases passed")
    if failures:
        print("responder log:\n" + log[-3000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
