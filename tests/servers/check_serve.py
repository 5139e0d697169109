#!/usr/bin/env python3
"""Checks the README's main command, scripts/serve.sh, the way a person would use it.

usage: check_serve.py REPO_ROOT

Starts `scripts/serve.sh --port P` on a free port, waits for it, and checks the demo site through
it: every page of the menu, the GET and POST forms shown back raw and decoded, the error pages and
their statuses. Then a second run on the same port (by --port and by QUILLMERE_PORT) must say that
the port is taken, and Ctrl-C (SIGINT to its process group) must stop the server and free the port.
Then `scripts/serve.sh --site DIR` on a site of its own, made here in a temporary directory: its
pages (a shared include, a Perl region with the helper module), static files from the document
root beside it or from --docroot, none of the site's own files served, the link to the program made
for the run and removed after it, scripts/request.sh --site against the same site, and the wrong
uses of --site refused before anything is built or served.
Exit status: 0 when every check passed, 1 otherwise; whatever happens, the process groups started
here are stopped.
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


def serve_env(env_port=None):
    env = dict(os.environ)
    env.pop("QUILLMERE_PORT", None)
    if env_port:
        env["QUILLMERE_PORT"] = str(env_port)
    return env


def short_run(repo, argv, env_port=None):
    """Runs scripts/serve.sh ARGV that is expected to stop by itself: its status and output."""
    with tempfile.TemporaryFile() as out:
        run = subprocess.Popen(["bash", "scripts/serve.sh"] + argv, cwd=repo,
                               env=serve_env(env_port), stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, start_new_session=True)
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


class Serving:
    """scripts/serve.sh ARGV --port PORT, in a process group of its own, for a `with` block."""

    def __init__(self, repo, argv, port):
        self.port = port
        self.log = tempfile.TemporaryFile()
        self.failures_before = len(failures)
        print("scripts/serve.sh " + " ".join(argv + ["--port", str(port)]) + ":")
        self.process = subprocess.Popen(["bash", "scripts/serve.sh"] + argv + ["--port", str(port)],
                                        cwd=repo, env=serve_env(), stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def __enter__(self):
        return self

    def wait_up(self):
        deadline = time.monotonic() + START_SECONDS
        while (not listening(self.port) and self.process.poll() is None and
               time.monotonic() < deadline):
            time.sleep(0.2)
        up = listening(self.port)
        check(up, f"serves on 127.0.0.1:{self.port}")
        if up:
            time.sleep(0.3)
        return up

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def interrupt(self):
        """Ctrl-C: SIGINT to the process group; checks that it stops, frees the port, leaves none."""
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            status = self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "Ctrl-C stops it")
        time.sleep(0.2)
        check(not listening(self.port), "and frees the port")
        try:
            os.killpg(self.process.pid, 0)
            gone = False
        except ProcessLookupError:
            gone = True
        check(gone, "and leaves no process behind")

    def __exit__(self, *exception):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        if len(failures) > self.failures_before:
            print("--- scripts/serve.sh said:\n" + self.output()[-4000:].decode("utf-8", "replace"))
        self.log.close()


def check_demo(repo):
    port = free_port()
    base = f"http://127.0.0.1:{port}/"
    with Serving(repo, [], port) as serving:
        if serving.wait_up():
            output = serving.output()
            check(base.encode() in output and b"?forms" in output,
                  "prints the address and the pages to try")
            check_site(base)
            for argv, env_port, how in ((["--port", str(port)], None, "--port"),
                                        ([], port, "QUILLMERE_PORT")):
                status, output = short_run(repo, argv, env_port)
                check(status not in (0, None) and b"is taken" in output,
                      f"a second run on the same port ({how}) says the port is taken")
            check(listening(port), "the first server still serves")
        serving.interrupt()


def write_files(directory, files):
    for name, text in files.items():
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)


# A site of its own, outside the work tree: a shared header, a greeting that a Perl region prints
# with the helper module (found through PERL5LIB, by its absolute path), and static files beside it.
def own_site(repo):
    return {
        "quillmere.cfg": f"SCRIPT_PERL perl\nPERL5LIB {repo}/perl\nTITLE \"Own site\"\n",
        "quillmere.usr": "home pages/home.html\nhello pages/hello.html\n",
        "parts/header.html": "<header><SPECIAL TYPE=DISPLAY NAME=TITLE></header>\n",
        "pages/home.html": "<SPECIAL TYPE=INCLUDE NAME=../parts/header.html><p>home</p>\n",
        "pages/hello.html": (
            "<SPECIAL TYPE=INCLUDE NAME=../parts/header.html>"
            "<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
            "use Quillmere::Request qw(param print_text);\n"
            "print '<p id=hello>Hello, '; print_text(param('who') // 'stranger'); print '</p>';\n"
            "--></SCRIPT>\n"),
    }


def check_own_site(repo, scratch):
    site = os.path.join(scratch, "mine")
    write_files(site, own_site(repo))
    write_files(site + "-static", {"logo.txt": "beside\n"})
    write_files(os.path.join(scratch, "elsewhere"), {"logo.txt": "given\n"})
    cgi = os.path.join(site, "quillmere.cgi")
    attack = "%3CSCRIPT+RUNON%3DSERVER%3Eprint+%22ran%22%3C%2FSCRIPT%3E"
    expected_hello = (b"<header>Own site</header>\n<p id=hello>Hello, Ada &amp; "
                      b"&lt;SCRIPT RUNON=SERVER&gt;print &quot;ran&quot;&lt;/SCRIPT&gt;</p>\n")

    port = free_port()
    base = f"http://127.0.0.1:{port}/"
    with Serving(repo, ["--site", site], port) as serving:
        if serving.wait_up():
            output = serving.output()
            check(base.encode() in output and site.encode() in output,
                  "prints the address and the site it serves")
            check(os.path.realpath(cgi) == os.path.realpath(os.path.join(repo, "build/quillmere")),
                  "links quillmere.cgi to the built program while it serves")
            check(fetch(base) == (200, "text/html", b"<header>Own site</header>\n<p>home</p>\n"),
                  "/: the site's home page, with its shared header")
            status, _, body = fetch(base + "?hello&who=Ada+%26+" + attack)
            check(status == 200 and body == expected_hello,
                  "?hello: the Perl region prints the decoded parameter as text, runs none of it")
            check(fetch(base + "logo.txt")[::2] == (200, b"beside\n"),
                  "serves static files from the document root beside the site (mine-static)")
            for name in ("quillmere.cfg", "quillmere.usr", "pages/home.html", "quillmere.cgi"):
                check(fetch(base + name)[0] == 404, f"does not serve the site's {name}")
            request = subprocess.run(
                ["bash", "scripts/request.sh", "--site", site, "hello&who=Ada+%26+" + attack],
                cwd=repo, capture_output=True, timeout=60)
            check(request.returncode == 0 and
                  request.stdout == b"content-type: text/html\n\n" + expected_hello,
                  "scripts/request.sh --site: the same page without the server")
        serving.interrupt()
    check(not os.path.lexists(cgi), "and removes the link it made")

    port = free_port()
    with Serving(repo, ["--site", site, "--docroot", os.path.join(scratch, "elsewhere")],
                 port) as serving:
        if serving.wait_up():
            check(fetch(f"http://127.0.0.1:{port}/logo.txt")[::2] == (200, b"given\n"),
                  "--docroot: static files from the directory it names")
        serving.interrupt()

    # Wrong uses stop before anything is built or served.
    write_files(os.path.join(scratch, "notasite"), {"index.html": "x"})
    # A copy of a site whose relative link to the program no longer leads to it.
    write_files(os.path.join(scratch, "copied"), own_site(repo))
    os.symlink("../../build/quillmere", os.path.join(scratch, "copied", "quillmere.cgi"))
    cases = [
        (["--site", os.path.join(scratch, "missing")], 2, b"no site directory"),
        (["--site", os.path.join(scratch, "notasite")], 2, b"neither quillmere.cfg nor"),
        (["--site", site, "--docroot", os.path.join(scratch, "missing")], 2,
         b"no document root directory"),
        (["--site", site, "--docroot", scratch], 2, b"lies inside the document root"),
        (["--docroot", scratch], 2, b"--docroot goes with --site"),
        (["--site", os.path.join(scratch, "copied")], 1, b"is a link that leads nowhere"),
    ]
    for argv, expected_status, message in cases:
        status, output = short_run(repo, argv + ["--port", str(free_port())])
        check(status == expected_status and message in output,
              f"serve.sh {' '.join(argv).replace(scratch, 'TMP')}: exit {expected_status}, "
              f"says {message.decode()}")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    repo = os.path.abspath(sys.argv[1])

    def stop(signum, frame):
        raise SystemExit(128 + signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)

    check_demo(repo)
    with tempfile.TemporaryDirectory() as scratch:
        check_own_site(repo, scratch)
    print(f"main command: {'FAILED' if failures else 'every check passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
