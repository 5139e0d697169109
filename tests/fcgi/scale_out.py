#!/usr/bin/env python3
"""Scale-out: two responders on loopback TCP behind one nginx that balances over them, one of them
killed (every one of its processes, as a machine that goes down) in the middle of the load. Every
request must be answered with its own body: those on the killed responder are tried again on the
other (fastcgi_next_upstream). The responders serve in their workers' own processes.

usage: scale_out.py REPO_ROOT PROGRAM RESPONDER [SECONDS]

Exit status: 0 when every request got status 200 and its own body, 1 otherwise.
"""

import os
import shutil
import signal
import sys
import tempfile
import threading
import time

import fcgi_client as fc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
import run_servers as table  # noqa: E402

CLIENTS = 8

# What DEPLOY.md shows: an upstream of several responders, and the retry on the next one.
UPSTREAM = """
  upstream quillmere {
    server 127.0.0.1:@ONE@;
    server 127.0.0.1:@TWO@;
  }
"""
NEXT = """      fastcgi_pass quillmere;
      fastcgi_next_upstream error timeout;
      fastcgi_connect_timeout 2s;
"""


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    repo, program, responder = (os.path.abspath(a) for a in sys.argv[1:4])
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 6
    processes = table.Processes()
    base = tempfile.mkdtemp(prefix="quillmere-fcgi-scale.")
    failures = []
    try:
        os.chmod(base, 0o755)
        site = table.write_site(base, program)
        run = os.path.join(base, "run")
        os.makedirs(run)
        os.chmod(run, 0o777)
        ports = [table.free_port(), table.free_port()]
        responders = []
        for i, port in enumerate(ports):
            responders.append(processes.start(f"responder {i}", [
                responder, "--site", site, "--listen", f"127.0.0.1:{port}",
                "--allow", "127.0.0.1", "--workers", "3"], os.path.join(run, f"responder{i}.log")))
        for port in ports:
            table.wait_for_port(port, [(f"responder", p) for p in responders],
                                os.path.join(run, "responder0.log"))
        port = table.free_port()
        marks = {"SITE": site, "DOCROOT": os.path.join(base, "docroot"), "RUN": run,
                 "PORT": str(port), "USER": "nobody", "GROUP": "nogroup", "FCGI": "unused"}
        conf = os.path.join(run, "nginx.conf")
        table.fill_template(os.path.join(repo, "deploy", "nginx-fcgi.conf"), conf, marks)
        with open(conf) as f:
            text = f.read()
        if "      fastcgi_pass unix:unused;\n" not in text or "  server {\n" not in text:
            raise RuntimeError("deploy/nginx-fcgi.conf no longer has the lines this test replaces")
        text = text.replace("      fastcgi_pass unix:unused;\n", NEXT)
        text = text.replace("  server {\n", UPSTREAM.replace("@ONE@", str(ports[0])).replace(
            "@TWO@", str(ports[1])) + "\n  server {\n", 1)
        with open(conf, "w") as f:
            f.write(text)
        if os.geteuid() != 0:
            text = text.replace("user nobody nogroup;\n", "")
            with open(conf, "w") as f:
                f.write(text)
        nginx = processes.start("nginx", ["nginx", "-p", run, "-c", conf, "-e",
                                          os.path.join(run, "nginx-error.log"), "-g",
                                          "daemon off;"], os.path.join(run, "nginx.log"))
        table.wait_for_port(port, [("nginx", nginx)], os.path.join(run, "nginx.log"))

        counts = [0] * CLIENTS
        stop_at = time.monotonic() + seconds
        lock = threading.Lock()

        def client(index):
            n = 0
            while time.monotonic() < stop_at:
                token = f"{index}-{n}"
                case = table.Case("load", f"/?echo&q={token}".encode(), 200, f"[{token}]".encode())
                try:
                    got = table.http_request(port, case)
                    problems = [] if (got.status, got.body) == (200, case.body) else [
                        f"status {got.status} body {got.body[:120]!r}"]
                except Exception as error:
                    problems = [repr(error)]
                with lock:
                    if problems:
                        failures.append(f"{token}: {problems[0]}")
                    counts[index] += 1
                n += 1

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for thread in threads:
            thread.start()
        time.sleep(seconds / 3)
        before_kill = sum(counts)
        victim = responders[0]
        for pid in [victim.pid] + fc.descendants(victim.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for thread in threads:
            thread.join()
        total = sum(counts)
        for failure in failures[:10]:
            print("  FAIL " + failure)
        print(f"scale-out: {total - len(failures)} of {total} requests answered with their own "
              f"body through nginx over two responders, one killed after {before_kill}")
        if total - before_kill < CLIENTS:
            failures.append("hardly any request after the kill")
            print("  FAIL hardly any request was made after the kill")
    finally:
        processes.stop_all()
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
