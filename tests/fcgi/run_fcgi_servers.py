#!/usr/bin/env python3
"""The servers test table through web servers that speak FastCGI to the responder.

usage: run_fcgi_servers.py REPO_ROOT PROGRAM RESPONDER [--isolate] [SERVER...]

SERVER is any of nginx (fastcgi_pass), lighttpd (mod_fastcgi, which starts the responder itself
with the socket as descriptor 0) and apache2 (mod_proxy_fcgi); default: all three. Each is started
on a free port on 127.0.0.1 from its configuration in REPO_ROOT/deploy (*-fcgi.conf), with the
responder serving in its workers' own processes (or, with --isolate, in a child forked for each
request), and every case of tests/servers/run_servers.py is sent to it (its
main table against the shipped configuration, its body-bound cases too, and its cases that need a
larger bound against a copy with the bound raised). Each response must match the CGI program's
own, run directly for the same case: status, content type and body bytes (no body for HEAD, which
the servers drop); a case only a server can answer (a static file, a refused body) is checked
against the table's own expectation, and a script's standard error must reach the server's log.

Started as root, the servers and the responder run as nobody. Exit status: 0 when every case
matched on every server, 1 otherwise. Every process started here is stopped by its process group.
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
import run_servers as table  # noqa: E402


def as_user(argv, user):
    if user is None:
        return argv
    return ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups"] + argv


def wait_for_path(path, procs, log):
    deadline = time.monotonic() + table.START_SECONDS
    while time.monotonic() < deadline:
        for name, proc in procs:
            if proc.poll() is not None:
                raise RuntimeError(f"{name} exited with status {proc.returncode}:\n" +
                                   table.read_log(log))
        if os.path.exists(path):
            return
        time.sleep(0.05)
    raise RuntimeError(f"no socket at {path}:\n" + table.read_log(log))


# Cases a server does not pass with the responder, and why: left out for it, and said so.
KNOWN = {("apache2", "a body one byte over the bound: 413, and no byte of it reaches the program"):
         "httpd does not apply LimitRequestBody to a body mod_proxy_fcgi passes on"}

# Where each server writes what the responder sends as FCGI_STDERR.
ERROR_LOGS = {"nginx": "nginx-error.log", "lighttpd": "lighttpd-error.log",
              "apache2": "apache2-error.log"}


def start_server(name, repo, base, site, responder, mode, processes, user, raised):
    """Starts the responder (unless the server starts it) and the server, its body bound raised
    when `raised`; returns the port and the directory it writes."""
    run = os.path.join(base, f"run-fcgi-{name}-{'raised' if raised else 'shipped'}")
    os.makedirs(run)
    os.chmod(run, 0o777)
    port = table.free_port()
    sock = os.path.join(run, "fcgi.sock")
    marks = {"SITE": site, "DOCROOT": os.path.join(base, "docroot"), "RUN": run,
             "PORT": str(port), "USER": user[0] if user else "nobody",
             "GROUP": user[1] if user else "nogroup", "FCGI": sock,
             "FCGIBIN": " ".join([responder] + mode)}
    log = os.path.join(run, "server.log")
    conf = os.path.join(run, name + ".conf")
    procs = []
    if name != "lighttpd":
        fcgi = processes.start("quillmere-fcgi", as_user(
            [responder] + mode + ["--site", site, "--listen", "unix:" + sock, "--workers", "4"],
            user), os.path.join(run, "responder.log"))
        procs.append(("quillmere-fcgi", fcgi))
        wait_for_path(sock, procs, log)
    if name == "nginx":
        table.fill_template(os.path.join(repo, "deploy", "nginx-fcgi.conf"), conf, marks)
        argv = ["nginx", "-p", run, "-c", conf, "-e", os.path.join(run, "nginx-error.log"), "-g",
                "daemon off;"]
    elif name == "lighttpd":
        extra = ""
        if user:
            extra = f'\nserver.username  = "{user[0]}"\nserver.groupname = "{user[1]}"\n'
        table.fill_template(os.path.join(repo, "deploy", "lighttpd-fcgi.conf"), conf, marks, extra)
        argv = ["lighttpd", "-D", "-f", conf]
    elif name == "apache2":
        table.fill_template(os.path.join(repo, "deploy", "apache2-fcgi.conf"), conf, marks)
        argv = ["apache2", "-d", run, "-f", conf, "-DFOREGROUND"]
    else:
        raise RuntimeError("unknown server " + name)
    if raised:
        table.raise_body_bound(name, conf)
    procs.append((name, processes.start(name, argv, log)))
    table.wait_for_port(port, procs, log)
    return port, run


def compare(case, expected, got):
    if case.servers_only:
        return table.check_case(case, got, True)
    problems = []
    if got.status != expected.status:
        problems.append(f"status {got.status}, the CGI's {expected.status}")
    if got.content_type != expected.content_type:
        problems.append(f"content type {got.content_type!r}, the CGI's {expected.content_type!r}")
    body = b"" if case.method == "HEAD" else expected.body
    if got.body != body:
        problems.append("body " + table.describe_difference(body, got.body))
    return problems


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    repo, program, responder = (os.path.abspath(a) for a in sys.argv[1:4])
    servers = sys.argv[4:]
    mode = []
    if "--isolate" in servers:
        servers.remove("--isolate")
        mode = ["--isolate"]
    servers = servers or ["nginx", "lighttpd", "apache2"]
    mode_name = "quillmere-fcgi " + (mode[0] if mode else "(in-process)")
    user = table.unprivileged_user()
    table.exit_on_ending_signals()

    processes = table.Processes()
    base = tempfile.mkdtemp(prefix="quillmere-fcgi-servers.")
    failures = 0
    try:
        os.chmod(base, 0o755)
        site = table.write_site(base, program)
        # The responder runs from a copy that the servers' user can reach.
        copy = os.path.join(base, "quillmere-fcgi")
        shutil.copyfile(responder, copy)
        os.chmod(copy, 0o755)
        runs = [("shipped", table.CASES + table.BOUND_CASES, False),
                ("raised bound", table.RAISED_CASES, True)]
        expected = {}
        for _, cases, _ in runs:
            for case in cases:
                if not case.servers_only:
                    expected[case.name] = table.cgi_request(site, program, case)
        count = sum(len(cases) for _, cases, _ in runs)
        print(f"{count} cases of the servers table, each compared with the CGI's answer")
        for name in servers:
            for label, cases, raised in runs:
                try:
                    port, run = start_server(name, repo, base, site, copy, mode, processes, user,
                                             raised)
                except Exception as error:
                    print(f"{name} + {mode_name} ({label}): FAILED to start: {error}")
                    failures += 1
                    processes.stop_all()
                    continue
                watch = table.Watch(os.path.join(run, ERROR_LOGS[name]))
                failed = 0
                started = time.monotonic()
                for case in cases:
                    if (name, case.name) in KNOWN:
                        print(f"  left out for {name}: {case.name}: {KNOWN[(name, case.name)]}")
                        continue
                    try:
                        before = watch.before()
                        got = table.http_request(port, case)
                        problems = compare(case, expected.get(case.name), got)
                        problems += watch.problems(case, got, before)
                    except Exception as error:
                        problems = [f"request failed: {error!r}"]
                    if problems:
                        failed += 1
                        print(f"  FAIL {name} ({label}): {case.name} ({case.method} "
                              f"{case.target[:60]!r})")
                        for problem in problems:
                            print("       " + problem)
                ran = [case for case in cases if (name, case.name) not in KNOWN]
                print(f"{name} + {mode_name}, {label}: {len(ran) - failed} of "
                      f"{len(ran)} cases matched ({time.monotonic() - started:.1f} s)")
                failures += failed
                processes.stop_all()
    finally:
        processes.stop_all()
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
