#!/usr/bin/env python3
"""The differential test of isolation: random requests in random order through one long-lived
responder worker, each answer compared byte for byte (and its status with the exit status) with a
fresh run of the CGI program for the same request.

usage: differential.py RESPONDER PROGRAM [SECONDS] [SEED] [--isolate] [--requests N]

Requests use random parameters (markup, empty values that remove a variable, names a page sets
itself), GET and POST bodies, and pages that ADD, include, run Perl regions that change their own
environment and directory, print to standard error, and fail (error pages, a missing include).
The worker serves them in its own process, one after another (the default), or each in a child
forked for it (--isolate). Runs for SECONDS (default 20), or for N requests with --requests,
then checks that one worker served every request and that its resident memory grew by at most
1 MiB after the first 100 requests. Exit status: 0 when every answer matched, 1 otherwise.
"""

import os
import random
import subprocess
import sys
import tempfile
import time

import fcgi_client as fc

BASE_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C", "START": "responder"}
NAMES = ["A", "B", "C", "X1", "X2", "LEAK", "a", "START", "SCRIPT_PERL"]
VALUES = ["", "", "1", "two words", "<b>bold</b>", "x=y", "'\"&amp;", "<SPECIAL TYPE=DISPLAY NAME=A>",
          "\xe9\xff", "%41+%2F"]

SITE = {
    "quillmere.cfg": b"SCRIPT_PERL perl\nSITEVAR \"from the site\"\n",
    "quillmere.usr": b"""show pages/show.html
add pages/add.html
inc pages/inc.html
env pages/env.html
leak pages/leak.html
noisy pages/noisy.html
gone pages/gone.html
""",
    "pages/show.html": b"[<SPECIAL TYPE=DISPLAY NAME=A>][<SPECIAL TYPE=DISPLAY NAME=B>]"
                       b"[<SPECIAL TYPE=DISPLAY NAME=C>][<SPECIAL TYPE=DISPLAY NAME=LEAK>]"
                       b"[<SPECIAL TYPE=DISPLAY NAME=START>][<SPECIAL TYPE=DISPLAY NAME=SITEVAR>]",
    "pages/add.html": b"<SPECIAL TYPE=ADD NAME=B VALUE=\"added <i>b</i>\">"
                      b"<SPECIAL TYPE=ADD NAME=C>[<SPECIAL TYPE=DISPLAY NAME=A>]"
                      b"[<SPECIAL TYPE=DISPLAY NAME=B>][<SPECIAL TYPE=DISPLAY NAME=C>]",
    "pages/inc.html": b"<SPECIAL TYPE=INCLUDE NAME=../parts/part.html>|"
                      b"<SPECIAL TYPE=INCLUDE NAME=missing.html>",
    "parts/part.html": b"part[<SPECIAL TYPE=DISPLAY NAME=A>]<SPECIAL TYPE=ADD NAME=A VALUE=partA>"
                       b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
                       b"use Cwd; print 'in ', (split m{/}, getcwd())[-1];\n--></SCRIPT>",
    "pages/env.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
                      b"use Cwd; my @fds = do { opendir(my $d, '/proc/self/fd'); grep { /^\\d+$/ } readdir $d };\n"
                      b"print join(';', map { \"$_=$ENV{$_}\" } grep { /^(A|B|C|X1|X2|LEAK|START|a)$/ } sort keys %ENV),"
                      b" ' cwd=', (split m{/}, getcwd())[-1], ' fds=', scalar(@fds),"
                      b" ' files=', join(',', sort glob('@BASE@*'));\n--></SCRIPT>",
    "pages/leak.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
                       b"$ENV{LEAK} = 'script'; chdir '/'; print \"<SPECIAL TYPE=ADD NAME=LEAK VALUE=page>\";\n"
                       b"--></SCRIPT>[<SPECIAL TYPE=DISPLAY NAME=LEAK>]",
    "pages/noisy.html": b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
                        b"print STDERR \"noise $ENV{A}\\n\"; print 'quiet';\n--></SCRIPT>",
}


def write_site(base):
    site = os.path.join(base, "site")
    for rel, data in SITE.items():
        path = os.path.join(site, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            # The run's own directory, not every run's: tests running beside this one make theirs.
            f.write(data.replace(b"@BASE@", base.encode()))
    return site


def random_request(rng):
    entry = rng.choice(["show", "add", "inc", "env", "leak", "noisy", "gone", "nosuch", ""])
    pieces = [entry + ("=" if rng.random() < 0.3 else "")] if entry else ["=x"]
    for _ in range(rng.randrange(0, 5)):
        pieces.append(rng.choice(NAMES) + "=" + rng.choice(VALUES))
    query = "&".join(pieces).encode("latin-1")
    params = {b"GATEWAY_INTERFACE": b"CGI/1.1", b"SERVER_PROTOCOL": b"HTTP/1.1"}
    if rng.random() < 0.05:
        params[rng.choice(NAMES).encode()] = rng.choice(VALUES).encode("latin-1")
    if rng.random() < 0.3:
        params[b"REQUEST_METHOD"] = b"POST"
        params[b"CONTENT_LENGTH"] = str(len(query)).encode()
        params[b"QUERY_STRING"] = b""
        return params, query
    params[b"REQUEST_METHOD"] = b"GET"
    params[b"QUERY_STRING"] = query
    return params, b""


def cgi_answer(program, site, params, body):
    env = {k.encode(): v.encode() for k, v in BASE_ENV.items()}
    env.update(params)
    done = subprocess.run([program], input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, cwd=site, timeout=60)
    return done.stdout, done.stderr, done.returncode


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    args = sys.argv[1:]
    mode = []
    if "--isolate" in args:
        args.remove("--isolate")
        mode = ["--isolate"]
    requests = None
    if "--requests" in args:
        at = args.index("--requests")
        requests = int(args[at + 1])
        del args[at:at + 2]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    responder, program = os.path.abspath(args[0]), os.path.abspath(args[1])
    seconds = float(args[2]) if len(args) > 2 else 20
    seed = int(args[3]) if len(args) > 3 else int(time.time())
    rng = random.Random(seed)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="quillmere-diff-") as base:
        site = write_site(base)
        sock = os.path.join(base, "fcgi.sock")
        log = open(os.path.join(base, "responder.log"), "wb")
        proc = subprocess.Popen([responder] + mode + ["--site", site, "--listen", "unix:" + sock,
                                 "--workers", "1", "--max-requests", "100000000"],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=BASE_ENV)
        try:
            fc.wait_for_socket(sock)
            worker = fc.children(proc.pid)
            count, memory_at_100 = 0, None
            deadline = time.monotonic() + seconds
            while (count < requests if requests else time.monotonic() < deadline):
                params, body = random_request(rng)
                answer = fc.ask(sock, list(params.items()), body)
                stdout, stderr, status = cgi_answer(program, site, params, body)
                count += 1
                if (answer.stdout, answer.stderr, answer.end) != (stdout, stderr, (status, 0)):
                    failures += 1
                    if failures <= 5:
                        print(f"  FAIL request {count} {params!r} body {body!r}:")
                        print(f"       responder {answer.stdout[-300:]!r} {answer.stderr!r} {answer.end}")
                        print(f"       cgi       {stdout[-300:]!r} {stderr!r} {status}")
                if count == 100:
                    memory_at_100 = resident_kib(worker[0])
            workers_now = fc.children(proc.pid)
            if workers_now != worker:
                failures += 1
                print(f"  FAIL the worker changed: {worker} then {workers_now}")
            grown = resident_kib(worker[0]) - (memory_at_100 or 0)
            if memory_at_100 is not None and grown > 1024:
                failures += 1
                print(f"  FAIL the worker's resident memory grew by {grown} KiB")
            print(f"differential ({mode[0] if mode else 'in-process'}, seed {seed}): "
                  f"{count - failures} of {count} random requests matched a fresh CGI run, "
                  f"through one worker (its memory grew {grown} KiB after the first 100)")
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            log.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
