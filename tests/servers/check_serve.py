#!/usr/bin/env python3
"""Checks the README's main command, scripts/serve.sh, the way a person would use it.

usage: check_serve.py REPO_ROOT

Starts `scripts/serve.sh --port P` on a free port, waits for it, and checks the demo site through
it: every page of the menu, the GET and POST forms shown back raw and decoded, the error pages and
their statuses. Then a second run on the same port (by --port and by QUILLMERE_PORT) must say that
the port is taken, and Ctrl-C (SIGINT to its process group) must stop the server and free the port.
Exit status: 0 when every check passed, 1 otherwise; whatever happens, the process group started
here is stopped.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

START_SECONDS = 240  # serve.sh builds the program first
failures = []


def check(condition, what):
    print(("  ok   " if condition else "  FAIL ") + what)
    if not condition:
        failures.append(what)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def fetch(url, data=None):
    request = urllib.request.Request(url, data=data)
    if data is not None:
        request.add_header("Content-Type", "application/x-www-form-urlencoded")
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.headers.get("Content-Type"), response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read()


def error_page(text):
    return b"<html><body><h3>Quillmere</h3>\n<p>" + text + b"</p></body></html>"


# Each page of the menu: its query, a piece of its HTML that only that page has, and how many
# directives it leaves in the page (a DISPLAY of a variable that is not set stays as it stands: the
# ADD page removes one on purpose, and the variables page displays a parameter not sent here).
PAGES = [
    ("", b"<h1>A site built from templates</h1>", 0),
    ("?variables", b"<td>Templates in, <strong>pages</strong> out.</td>", 1),
    ("?variables&color=sea+green%21", b"<td>sea+green%21</td>", 0),
    ("?add", b"<td><span class=tag>new</span></td>", 1),
    ("?passes", b"<strong>Welcome to Quillmere, served in two passes.</strong>", 0),
    ("?perl", b"<h2>What the web server passed</h2>", 0),
    ("?forms", b'<form id="post-form" method="post" action="./">', 0),
]


def check_site(base):
    for query, piece, expected in PAGES:
        status, content_type, body = fetch(base + query)
        name = query or "/"
        check(status == 200 and content_type == "text/html", f"{name}: 200, text/html")
        check(piece in body, f"{name}: shows {piece.decode()}")
        check(b"Built by Quillmere for lighttpd/" in body, f"{name}: footer's Perl region ran")
        leftover = body.count(b"<SPECIAL") + body.count(b"<SCRIPT")
        check(leftover == expected, f"{name}: {expected} directives left unprocessed")

    status, _, body = fetch(base + "?echo=&who=a+b%26c&note=%3Cb%3Ebold%3C%2Fb%3E")
    check(status == 200 and b'<code id="who-raw">a+b%26c</code>' in body,
          "GET form: DISPLAY shows the raw value a+b%26c")
    check(b'<td id="who-decoded">a b&amp;c</td>' in body, "GET form: Perl decodes it, escaped")
    check(b'<td id="note-decoded">&lt;b&gt;bold&lt;/b&gt;</td>' in body,
          "GET form: decoded markup is escaped")
    check(b'<strong id="method">GET</strong>' in body, "GET form: sent by GET")
    status, _, body = fetch(base, b"echo=&who=x%26y&note=")
    check(status == 200 and b'<strong id="method">POST</strong>' in body, "POST form: sent by POST")
    check(b'<td id="who-decoded">x&amp;y</td>' in body, "POST form: field decoded and escaped")
    check(b'<td id="note-decoded"><span class=note>(empty)</span></td>' in body,
          "POST form: an empty field is removed")

    check(fetch(base + "?nowhere") == (404, "text/html", error_page(b"invalid alias")),
          "?nowhere: 404 and the invalid alias page")
    check(fetch(base + "?=") == (400, "text/html", error_page(b"no entry point specified")),
          "?=: 400 and the no entry point page")


def second_run(repo, argv, env_port, port):
    env = dict(os.environ)
    env.pop("QUILLMERE_PORT", None)
    if env_port:
        env["QUILLMERE_PORT"] = str(port)
    with tempfile.TemporaryFile() as out:
        run = subprocess.Popen(["bash", "scripts/serve.sh"] + argv, cwd=repo, env=env,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
        try:
            status = run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        try:
            os.killpg(run.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        run.wait()
        out.seek(0)
        return status, out.read()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    repo = os.path.abspath(sys.argv[1])
    port = free_port()
    base = f"http://127.0.0.1:{port}/"

    def stop(signum, frame):
        raise SystemExit(128 + signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)

    env = dict(os.environ)
    env.pop("QUILLMERE_PORT", None)
    log = tempfile.TemporaryFile()
    serve = subprocess.Popen(["bash", "scripts/serve.sh", "--port", str(port)], cwd=repo, env=env,
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
    try:
        print(f"scripts/serve.sh --port {port}:")
        deadline = time.monotonic() + START_SECONDS
        while not listening(port) and serve.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        up = listening(port)
        check(up, f"serves on 127.0.0.1:{port}")
        if up:
            time.sleep(0.3)
            log.seek(0)
            output = log.read()
            check(base.encode() in output and b"?forms" in output,
                  "prints the address and the pages to try")
            check_site(base)
            for argv, env_port, how in (([ "--port", str(port)], False, "--port"),
                                        ([], True, "QUILLMERE_PORT")):
                status, output = second_run(repo, argv, env_port, port)
                check(status not in (0, None) and b"is taken" in output,
                      f"a second run on the same port ({how}) says the port is taken")
            check(listening(port), "the first server still serves")

        os.killpg(serve.pid, signal.SIGINT)
        try:
            status = serve.wait(timeout=15)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "Ctrl-C stops it")
        time.sleep(0.2)
        check(not listening(port), "and frees the port")
        try:
            os.killpg(serve.pid, 0)
            gone = False
        except ProcessLookupError:
            gone = True
        check(gone, "and leaves no process behind")
        if failures:
            log.seek(0)
            print("--- scripts/serve.sh said:\n" + log.read()[-4000:].decode("utf-8", "replace"))
    finally:
        try:
            os.killpg(serve.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        serve.wait()
    print(f"main command: {'FAILED' if failures else 'every check passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
