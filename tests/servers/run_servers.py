#!/usr/bin/env python3
"""Serves a test site through real web servers and checks every response byte for byte.

usage: run_servers.py REPO_ROOT PROGRAM [SERVER...]

SERVER is any of cgi, lighttpd, apache2, nginx (default: all of them). "cgi" runs PROGRAM directly
with a CGI environment, the way a web server would: the baseline the servers must match. Each
server is started on a free port on 127.0.0.1 from the configuration template in REPO_ROOT/deploy,
filled in for a temporary directory, and the same table of request cases is sent to each of them
with a raw HTTP client. A case compares the status, the content type and the body's bytes, and
where it says so a header field, what the server's error log gained, and whether the program was
started at all.

Each server runs three times: with the shipped configuration for the main table; with the same
configuration and a program that records how much of the body reached it, for the request body
bound (a body one byte over it is refused with 413 and never reaches the program); and with a copy
of the configuration whose body bound is raised, for the cases that send more.

Started as root, Apache httpd runs the program as nobody, and so do lighttpd and fcgiwrap here: the
site and the program are copied into a temporary directory that nobody can read.

Exit status: 0 when every case passed on every server, 1 otherwise. Every process started here is
stopped, by its process group, whatever happens.
"""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

CONTENT_TYPE = b"text/html; charset=utf-8"
SERVER_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C"}
START_SECONDS = 20
REQUEST_SECONDS = 60
LOG_SECONDS = 5  # how long a server may take to write a script's message to its error log
BODY_BOUND = 1 << 20  # the request body bound that the shipped configurations set
STYLE_SHEET = b"body { color: #234; }\n"
STDERR_MARK = b"quillmere-servers-layer: the message of a region to standard error"


def error_page(text):
    return b"<html><body><h3>Quillmere</h3>\n<p>" + text + b"</p></body></html>"


# The test site: every directive, a Perl region, the three error pages.
SITE_FILES = {
    "quillmere.cfg": b"""# Test site for the web server layer.
SCRIPT_PERL   perl
CONTENT_TYPE  "text/html; charset=utf-8"
GREETING      "Hello <b>site</b>"
OUTER         "<SPECIAL TYPE=DISPLAY NAME=INNER>"
INNER         deep
""",
    "quillmere.usr": b"""home      pages/home.html
display   pages/display.html
add       pages/add.html
include   pages/include.html
perl      pages/perl.html
echo      pages/echo.html
header    pages/header.html
big       pages/big.html
missing   pages/missing.html
proxy     pages/proxy.html
fails     pages/fails.html
bound     pages/bound.html
""",
    "pages/home.html": b"home page\n",
    "pages/display.html": b"[<SPECIAL TYPE=DISPLAY NAME=GREETING>][<special type=display name=outer>]\n",
    "pages/add.html": (
        b'<SPECIAL TYPE=ADD NAME=COLOR VALUE="blue">[<SPECIAL TYPE=DISPLAY NAME=COLOR>]'
        b'<SPECIAL TYPE=ADD NAME=COLOR VALUE="<i>x</i>">[<SPECIAL TYPE=DISPLAY NAME=COLOR>]'
        b"<SPECIAL TYPE=ADD NAME=COLOR>[<SPECIAL TYPE=DISPLAY NAME=COLOR>]\n"
    ),
    "pages/include.html": b"<SPECIAL TYPE=INCLUDE NAME=../parts/outer.html>|<SPECIAL TYPE=INCLUDE NAME=none.html>\n",
    "parts/outer.html": b"outer(<SPECIAL TYPE=INCLUDE NAME=inner.html>)",
    "parts/inner.html": (
        b"inner:<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
        b"use Cwd; my @parts = split m{/}, getcwd(); print $parts[-1];\n"
        b"--></SCRIPT>"
    ),
    "pages/perl.html": (
        b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
        b"print join(',', map { $_ * $_ } 1 .. $ENV{n}), ' ', $ENV{REQUEST_METHOD}, ' ',\n"
        b"  (exists $ENV{gone} ? 'set' : 'unset'), ' <SPECIAL TYPE=DISPLAY NAME=INNER>';\n"
        b"--></SCRIPT>\n"
    ),
    "pages/echo.html": b"[<SPECIAL TYPE=DISPLAY NAME=q>]",
    "pages/header.html": b"[<SPECIAL TYPE=DISPLAY NAME=HTTP_X_QUILL>]",
    "pages/proxy.html": (
        b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
        b"print '[', (length($ENV{HTTP_PROXY} // '') ? 'seen' : 'not seen'), ']';\n"
        b"--></SCRIPT>"
    ),
    "pages/fails.html": (
        b"a<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
        b"die '" + STDERR_MARK + b"', chr(10);\n"
        b"--></SCRIPT>b"
    ),
    "pages/bound.html": b"bound page\n",
    "pages/big.html": (
        b"<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\n"
        b"my $line = ('0123456789' x 9) . 'abcdefghi' . chr(10); print $line x 50000;\n"
        b"--></SCRIPT>"
    ),
}

BIG_PAGE = (b"0123456789" * 9 + b"abcdefghi\n") * 50000  # 5,000,000 bytes
LARGE_VALUE = b"0123456789<\x27\">%26+=" * 200000  # 3.2 MB in a POST body, no & in it


def html_escape(data):
    return (data.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")
            .replace(b'"', b"&quot;").replace(b"'", b"&#39;"))


class Case:
    """One request and what must come back. `body` is what the program writes (None: not
    compared); a server sends no body in answer to HEAD. `content_type` None is not compared.
    `fields` are header fields the response must hold. `logged` is text the server's error log (the
    program's standard error, alone) must gain. `body_reaches` says whether the request's body must
    reach the program, checked where the program records what it got. A case with `servers_only`
    is not sent to the program alone: only a server can give its answer."""

    def __init__(self, name, target, status, body, method="GET", data=None, headers=(),
                 fields=(), content_type=CONTENT_TYPE, logged=None, body_reaches=None,
                 servers_only=False):
        self.name = name
        self.method = method
        self.target = target  # bytes: the request target, sent as it stands
        self.data = data
        self.headers = list(headers)
        self.status = status
        self.body = body
        self.fields = list(fields)
        self.content_type = content_type
        self.logged = logged
        self.body_reaches = body_reaches
        self.servers_only = servers_only


FORM = [(b"Content-Type", b"application/x-www-form-urlencoded")]

CASES = [
    Case("/ alone asks for home", b"/", 200, b"home page\n"),
    Case("DISPLAY: site values as markup, a value holding a directive in two passes",
         b"/?display", 200, b"[Hello <b>site</b>][deep]\n"),
    Case("ADD assigns, replaces and removes", b"/?add", 200,
         b"[blue][<i>x</i>][<SPECIAL TYPE=DISPLAY NAME=COLOR>]\n"),
    Case("INCLUDE from a subdirectory, nested inside its own directory", b"/?include", 200,
         b"outer(inner:parts)|<SPECIAL TYPE=INCLUDE NAME=none.html>\n"),
    Case("Perl region sees the parameters; its markup is processed", b"/?perl&n=5&gone=", 200,
         b"1,4,9,16,25 GET unset deep\n"),
    Case("parameters byte for byte: no percent-decoding, no plus to space",
         b"/?echo&q=a+b%26c%41%zz%2F%00%", 200, b"[a+b%26c%41%zz%2F%00%]"),
    Case("raw markup bytes in the query come out escaped", b"/?echo&q=<b>\"it's\"</b>", 200,
         b"[&lt;b&gt;&quot;it&#39;s&quot;&lt;/b&gt;]"),
    Case("raw bytes above 0x7F in the query", b"/?echo&q=\xc3\xa9t\xc3\xa9\xff", 200,
         b"[\xc3\xa9t\xc3\xa9\xff]"),
    Case("a value keeps every = after the first", b"/?echo&q=1=2=3", 200, b"[1=2=3]"),
    Case("a form's empty first field names the entry point", b"/?echo=&q=x", 200, b"[x]"),
    Case("a first parameter without a name is passed over", b"/?=skip&echo&q=y", 200, b"[y]"),
    Case("an empty value removes the variable", b"/?echo&q=", 200,
         b"[<SPECIAL TYPE=DISPLAY NAME=q>]"),
    Case("a header the server passes is inserted as text", b"/?header", 200,
         b"[&lt;i&gt;&quot;hi&quot;&lt;/i&gt; &amp; more]",
         headers=[(b"X-Quill", b"<i>\"hi\"</i> & more")]),
    Case("POST form", b"/", 200, b"[a+b%26c%3Cb%3E]", method="POST",
         data=b"echo=&q=a+b%26c%3Cb%3E", headers=FORM),
    Case("POST reads the body, not the query", b"/?display", 200, b"[z]", method="POST",
         data=b"echo=&q=z", headers=FORM),
    Case("POST Perl region", b"/", 200, b"1,4,9 POST unset deep\n", method="POST",
         data=b"perl=&n=3&gone=", headers=FORM),
    Case("a page of 5 MB", b"/?big", 200, BIG_PAGE),
    Case("HEAD: the page's status and content type", b"/?display", 200,
         b"[Hello <b>site</b>][deep]\n", method="HEAD"),
    Case("HEAD runs the page's scripts like a GET", b"/?perl&n=2", 200,
         b"1,4 HEAD unset deep\n", method="HEAD"),
    Case("HEAD of an entry point the alias file does not list: 404", b"/?nosuch", 404,
         error_page(b"invalid alias"), method="HEAD"),
    Case("PUT: 405 with the methods allowed", b"/?display", 405,
         error_page(b"no entry point specified"), method="PUT", data=b"display=",
         fields=[(b"allow", b"GET, HEAD, POST")]),
    Case("DELETE: 405", b"/", 405, error_page(b"no entry point specified"), method="DELETE",
         fields=[(b"allow", b"GET, HEAD, POST")]),
    Case("no entry point: 400", b"/?&&=v", 400, error_page(b"no entry point specified")),
    Case("POST without a body: 400", b"/", 400, error_page(b"no entry point specified"),
         method="POST", data=b"", headers=FORM),
    Case("entry point the alias file does not list: 404", b"/?nosuch", 404,
         error_page(b"invalid alias")),
    Case("alias keys compare with letter case: 404", b"/?Display", 404,
         error_page(b"invalid alias")),
    Case("alias whose template is missing: 404", b"/?missing", 404, error_page(b"no input file")),
    Case("a region's standard error lands in the server's error log", b"/?fails", 200, b"ab",
         logged=STDERR_MARK),
    Case("a style sheet in the document root is served as text/css", b"/style.css", 200,
         STYLE_SHEET, content_type=b"text/css", servers_only=True),
    Case("a Proxy: header does not reach a script as HTTP_PROXY", b"/?proxy", 200, b"[not seen]",
         headers=[(b"Proxy", b"http://127.0.0.1:9/")], servers_only=True),
]

# Against the shipped configuration, with a program that records how much body reached it.
BOUND_CASES = [
    Case("a body of exactly the bound reaches the program", b"/", 200, b"bound page\n",
         method="POST", data=b"bound=&v=" + b"x" * (BODY_BOUND - 9), headers=FORM,
         body_reaches=True, servers_only=True),
    Case("a body one byte over the bound: 413, and no byte of it reaches the program", b"/", 413,
         None, method="POST", data=b"bound=&v=" + b"x" * (BODY_BOUND - 8), headers=FORM,
         content_type=None, body_reaches=False, servers_only=True),
]

# The program of the bound runs: records the bytes of body that reached it (one line per start),
# then runs the real program on them. lighttpd and nginx refuse an oversized body before they start
# a CGI; Apache httpd's mod_cgid starts it first and then refuses to read the body, so there a start
# with no body is no failure.
RECORDING_PROGRAM = """#!/usr/bin/perl
my ($record, $program) = ('@RECORD@', '@PROGRAM@');
binmode STDIN;
my ($body, $want) = ('', $ENV{CONTENT_LENGTH} || 0);
while (length($body) < $want) {
  last unless sysread(STDIN, $body, $want - length($body), length($body));
}
open(my $log, '>>', $record) or die "$record: $!";
print $log length($body), "\n";
close $log;
open(my $run, '|-', $program) or die "$program: $!";
binmode $run;
print $run $body;
close $run;
exit($? >> 8);
"""

# Against a copy of the configuration with the body bound raised.
RAISED_CASES = [
    Case("large POST body (3.2 MB value)", b"/", 200, b"[" + html_escape(LARGE_VALUE) + b"]",
         method="POST", data=b"echo=&q=" + LARGE_VALUE, headers=FORM),
]

# The directive that bounds request bodies in each shipped configuration, and the raised form.
RAISED_BOUND = {
    "lighttpd": (r"(?m)^server\.max-request-size\s*=\s*\d+", "server.max-request-size = 65536"),
    "apache2": (r"(?m)^LimitRequestBody\s+\d+", "LimitRequestBody 67108864"),
    "nginx": (r"(?m)^(\s*)client_max_body_size\s+\S+;", r"\1client_max_body_size 64m;"),
}

# Where each server writes what a CGI writes to standard error.
ERROR_LOGS = {
    "lighttpd": "lighttpd-script-errors.log",
    "apache2": "apache2-error.log",
    "nginx": "nginx-error.log",
}


# ---------------------------------------------------------------------------------------------
# HTTP and CGI responses

class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # (lower-case name, value) pairs
        self.content_type = header_value(headers, b"content-type")
        self.body = body


def parse_headers(block):
    headers = []
    for line in block.split(b"\r\n" if b"\r\n" in block else b"\n"):
        if b":" in line:
            name, value = line.split(b":", 1)
            headers.append((name.strip().lower(), value.strip()))
    return headers


def header_value(headers, name):
    for key, value in headers:
        if key == name:
            return value
    return None


def dechunk(data):
    body = bytearray()
    pos = 0
    while True:
        end = data.index(b"\r\n", pos)
        size = int(data[pos:end].split(b";")[0], 16)
        pos = end + 2
        if size == 0:
            return bytes(body)
        body += data[pos:pos + size]
        pos += size + 2


def http_request(port, case):
    """Sends one request with exactly the case's bytes and reads the whole response."""
    lines = [case.method.encode() + b" " + case.target + b" HTTP/1.1",
             b"Host: 127.0.0.1:" + str(port).encode(), b"Connection: close",
             b"User-Agent: quillmere-server-tests"]
    lines += [name + b": " + value for name, value in case.headers]
    if case.data is not None:
        lines.append(b"Content-Length: " + str(len(case.data)).encode())
    request = b"\r\n".join(lines) + b"\r\n\r\n" + (case.data or b"")
    with socket.create_connection(("127.0.0.1", port), timeout=REQUEST_SECONDS) as sock:
        try:
            sock.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a server may answer and close before it has the whole body (413)
        chunks = []
        while True:
            try:
                chunk = sock.recv(1 << 16)
            except ConnectionResetError:
                if chunks:
                    break
                raise
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    head, _, rest = raw.partition(b"\r\n\r\n")
    status_line, _, header_block = head.partition(b"\r\n")
    status = int(status_line.split()[1])
    headers = parse_headers(header_block)
    if case.method == "HEAD":
        # The answer to HEAD has no body, whatever its Content-Length and framing say.
        if rest:
            raise RuntimeError(f"{len(rest)} bytes of body in the answer to HEAD")
        return Response(status, headers, b"")
    if (header_value(headers, b"transfer-encoding") or b"").lower() == b"chunked":
        rest = dechunk(rest)
    length = header_value(headers, b"content-length")
    if length is not None and int(length) != len(rest):
        raise RuntimeError(f"Content-Length {int(length)} but {len(rest)} bytes came")
    return Response(status, headers, rest)


def cgi_request(site, program, case):
    """Runs the program as a web server would, with the mapping that the deploy configurations
    make: "/" alone asks for home, "/?QUERY" passes QUERY."""
    path, _, query = case.target.partition(b"?")
    if path != b"/":
        raise RuntimeError("the cgi target only knows /")
    if case.method == "GET" and query == b"" and b"?" not in case.target:
        query = b"home"
    env = {k.encode(): v.encode() for k, v in SERVER_ENV.items()}
    env.update({b"GATEWAY_INTERFACE": b"CGI/1.1", b"REQUEST_METHOD": case.method.encode(),
                b"QUERY_STRING": query, b"SERVER_PROTOCOL": b"HTTP/1.1"})
    for name, value in case.headers:
        if name.lower() == b"content-type":
            env[b"CONTENT_TYPE"] = value
        else:
            env[b"HTTP_" + name.upper().replace(b"-", b"_")] = value
    if case.data is not None:
        env[b"CONTENT_LENGTH"] = str(len(case.data)).encode()
    done = subprocess.run([program], input=case.data or b"", stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, cwd=site, timeout=REQUEST_SECONDS)
    head, sep, body = done.stdout.partition(b"\n\n")
    if not sep:
        raise RuntimeError("no blank line after the header")
    headers = parse_headers(head)
    status = header_value(headers, b"status")
    response = Response(int(status.split()[0]) if status else 200, headers, body)
    response.logged = done.stderr
    return response


def describe_difference(expected, actual):
    if len(expected) > 200 or len(actual) > 200:
        at = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
                  min(len(expected), len(actual)))
        return (f"{len(actual)} bytes, expected {len(expected)}; first difference at byte {at}: "
                f"{actual[at:at + 60]!r} instead of {expected[at:at + 60]!r}")
    return f"{actual!r}, expected {expected!r}"


def check_case(case, response, through_server):
    problems = []
    if response.status != case.status:
        problems.append(f"status {response.status}, expected {case.status}")
    if case.content_type is not None and response.content_type != case.content_type:
        problems.append(f"content type {response.content_type!r}, expected {case.content_type!r}")
    for name, value in case.fields:
        if header_value(response.headers, name) != value:
            problems.append(f"{name.decode()} {header_value(response.headers, name)!r}, "
                            f"expected {value!r}")
    body = b"" if through_server and case.method == "HEAD" else case.body
    if body is not None and response.body != body:
        problems.append("body " + describe_difference(body, response.body))
    return problems


class Watch:
    """What a case checks besides the response: the error log's growth and the body the program
    got. `log_path` and `record_path` are None where there is nothing to watch."""

    def __init__(self, log_path=None, record_path=None):
        self.log_path = log_path
        self.record_path = record_path

    def before(self):
        return (file_size(self.log_path), file_size(self.record_path))

    def problems(self, case, response, before):
        problems = []
        if case.logged is not None:
            if self.log_path is None:
                logged = getattr(response, "logged", b"")
            else:
                logged = b""
                deadline = time.monotonic() + LOG_SECONDS
                while case.logged not in logged and time.monotonic() < deadline:
                    time.sleep(0.05)
                    logged = read_from(self.log_path, before[0])
            if case.logged not in logged:
                where = self.log_path or "standard error"
                problems.append(f"{case.logged!r} not in {where}, which gained {logged[-300:]!r}")
        if case.body_reaches is not None and self.record_path is not None:
            got = [int(line) for line in read_from(self.record_path, before[1]).split()]
            reached = any(got)
            if case.body_reaches and got != [len(case.data)]:
                problems.append(f"the program got bodies of {got} bytes, not {len(case.data)}")
            elif not case.body_reaches and reached:
                problems.append(f"the program got bodies of {got} bytes")
        return problems


def file_size(path):
    try:
        return os.path.getsize(path) if path else 0
    except OSError:
        return 0


def read_from(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()
    except OSError:
        return b""


# ---------------------------------------------------------------------------------------------
# Servers

def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def fill_template(template, out_path, marks, extra=""):
    with open(template, encoding="utf-8") as f:
        text = f.read()
    for mark, value in marks.items():
        text = text.replace("@" + mark + "@", value)
    left = re.findall(r"@[A-Z]+@", text)
    if left:
        raise RuntimeError(f"marks left unfilled in {out_path}: {sorted(set(left))}")
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text + extra)


class Processes:
    """Every process group started here, stopped in reverse order by stop_all."""

    def __init__(self):
        self.started = []

    def start(self, name, argv, log_path, cwd=None):
        log = open(log_path, "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                env=SERVER_ENV, cwd=cwd, start_new_session=True)
        log.close()
        self.started.append((name, proc))
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        # The group may outlive its leader (fcgiwrap's workers, Apache's children).
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def stop_all(self):
        while self.started:
            _, proc = self.started.pop()
            self.stop(proc)


def wait_for_port(port, procs, log_path):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        for name, proc in procs:
            if proc.poll() is not None:
                raise RuntimeError(f"{name} exited with status {proc.returncode}:\n" + read_log(log_path))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listened on port {port} after {START_SECONDS} s:\n" + read_log(log_path))


def read_log(path):
    texts = []
    for name in sorted(os.listdir(os.path.dirname(path))):
        if name.endswith(".log"):
            with open(os.path.join(os.path.dirname(path), name), "rb") as f:
                texts.append(f"--- {name}\n" + f.read()[-4000:].decode("utf-8", "replace"))
    return "\n".join(texts)


def wait_for_socket(path, proc, log_path):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"fcgiwrap exited with status {proc.returncode}:\n" + read_log(log_path))
        if os.path.exists(path) and stat.S_ISSOCK(os.stat(path).st_mode):
            return
        time.sleep(0.05)
    raise RuntimeError("fcgiwrap made no socket:\n" + read_log(log_path))


def as_user(argv, user):
    """argv run as `user` (name, group) when this process is root."""
    if user is None:
        return argv
    return ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups"] + argv


def raise_body_bound(name, path):
    """Raises the request body bound in the filled-in configuration at `path`; the shipped
    configuration must hold the directive exactly once."""
    pattern, replacement = RAISED_BOUND[name]
    with open(path, encoding="utf-8") as f:
        text, count = re.subn(pattern, replacement, f.read())
    if count != 1:
        raise RuntimeError(f"deploy's {name} configuration sets no single body bound: {pattern}")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def start_server(name, repo, base, site, processes, user, label, raised=False):
    """Starts one server on a free port from the shipped configuration (its body bound raised
    when `raised`); returns the port and the directory it writes."""
    run = os.path.join(base, f"run-{name}-{label}")
    os.makedirs(run)
    os.chmod(run, 0o777)
    port = free_port()
    marks = {"SITE": site, "DOCROOT": os.path.join(base, "docroot"), "RUN": run, "PORT": str(port),
             "USER": user[0] if user else "nobody", "GROUP": user[1] if user else "nogroup",
             "FCGIWRAP": os.path.join(run, "fcgiwrap.sock")}
    log = os.path.join(run, "server.log")
    if name == "lighttpd":
        conf = os.path.join(run, "lighttpd.conf")
        extra = ""
        if user:
            extra = f'\nserver.username  = "{user[0]}"\nserver.groupname = "{user[1]}"\n'
        fill_template(os.path.join(repo, "deploy", "lighttpd.conf"), conf, marks, extra)
        if raised:
            raise_body_bound(name, conf)
        proc = processes.start(name, ["lighttpd", "-D", "-f", conf], log)
        wait_for_port(port, [(name, proc)], log)
    elif name == "apache2":
        conf = os.path.join(run, "apache2.conf")
        fill_template(os.path.join(repo, "deploy", "apache2.conf"), conf, marks)
        if raised:
            raise_body_bound(name, conf)
        proc = processes.start(name, ["apache2", "-d", run, "-f", conf, "-DFOREGROUND"], log)
        wait_for_port(port, [(name, proc)], log)
    elif name == "nginx":
        conf = os.path.join(run, "nginx.conf")
        fill_template(os.path.join(repo, "deploy", "nginx.conf"), conf, marks)
        if raised:
            raise_body_bound(name, conf)
        # -f sends a CGI's standard error to nginx, as Debian's fcgiwrap service does.
        wrap = processes.start("fcgiwrap", as_user(
            ["fcgiwrap", "-f", "-c", "4", "-s", "unix:" + marks["FCGIWRAP"]], user),
            os.path.join(run, "fcgiwrap.log"))
        wait_for_socket(marks["FCGIWRAP"], wrap, log)
        proc = processes.start(name, ["nginx", "-p", run, "-c", conf, "-e",
                                      os.path.join(run, "nginx-error.log"), "-g", "daemon off;"],
                               log)
        wait_for_port(port, [("fcgiwrap", wrap), (name, proc)], log)
    else:
        raise RuntimeError("unknown server " + name)
    return port, run


def write_site(base, program, name="site", record_path=None):
    """The test site in base/NAME with the program as quillmere.cgi; with `record_path`, the
    program is RECORDING_PROGRAM, which records in that file how much body reached it."""
    site = os.path.join(base, name)
    for rel, data in SITE_FILES.items():
        path = os.path.join(site, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    cgi = os.path.join(site, "quillmere.cgi")
    if record_path is None:
        shutil.copyfile(program, cgi)
    else:
        shutil.copyfile(program, os.path.join(site, "quillmere.bin"))
        with open(cgi, "w", encoding="utf-8") as f:
            f.write(RECORDING_PROGRAM.replace("@RECORD@", record_path)
                    .replace("@PROGRAM@", os.path.join(site, "quillmere.bin")))
    docroot = os.path.join(base, "docroot")
    os.makedirs(docroot, exist_ok=True)
    with open(os.path.join(docroot, "style.css"), "wb") as f:
        f.write(STYLE_SHEET)
    for top in (site, docroot):
        for folder, dirs, files in os.walk(top):
            os.chmod(folder, 0o755)
            for file in files:
                os.chmod(os.path.join(folder, file), 0o644)
    os.chmod(cgi, 0o755)
    if record_path is not None:
        os.chmod(os.path.join(site, "quillmere.bin"), 0o755)
    return site


def run_cases(label, cases, send, through_server, watch):
    cases = [case for case in cases if through_server or not case.servers_only]
    failures = 0
    started = time.monotonic()
    for case in cases:
        try:
            before = watch.before()
            response = send(case)
            problems = check_case(case, response, through_server)
            problems += watch.problems(case, response, before)
        except Exception as error:  # a server that drops the connection, a timeout, bad framing
            problems = [f"request failed: {error!r}"]
        if problems:
            failures += 1
            print(f"  FAIL {label}: {case.name} ({case.method} {case.target[:60]!r})")
            for problem in problems:
                print("       " + problem)
    seconds = time.monotonic() - started
    print(f"{label}: {len(cases) - failures} of {len(cases)} cases passed ({seconds:.1f} s)")
    return failures


def run_server(name, repo, base, sites, processes, user):
    """The three runs of one server: the main table, the body bound with the body the program got
    recorded, and the cases that need the bound raised. Yields the number of failed cases."""
    failures = 0
    runs = [("shipped", CASES, sites["site"], False, None),
            ("bound", BOUND_CASES, sites["bound"], False, sites["record"]),
            ("raised bound", RAISED_CASES, sites["site"], True, None)]
    for label, cases, site, raised, record_path in runs:
        try:
            port, run = start_server(name, repo, base, site, processes, user,
                                     label.replace(" ", "-"), raised)
        except Exception as error:
            print(f"{name} ({label}): FAILED to start: {error}")
            failures += 1
            continue
        watch = Watch(os.path.join(run, ERROR_LOGS[name]), record_path)
        failures += run_cases(f"{name}, {label} (127.0.0.1:{port})", cases,
                              lambda case, port=port: http_request(port, case), True, watch)
        processes.stop_all()
    return failures


def unprivileged_user():
    """The (user, group) the servers run the CGIs as when the tests run as root, else None."""
    if os.geteuid() != 0:
        return None
    group = "nogroup"
    try:
        import grp
        grp.getgrnam(group)
    except KeyError:
        group = "nobody"
    return ("nobody", group)


def exit_on_ending_signals():
    """SIGTERM, SIGINT and SIGHUP end the run through SystemExit, so every finally: block runs
    and the servers it started are stopped."""
    def stop(signum, frame):
        raise SystemExit(128 + signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    repo = os.path.abspath(sys.argv[1])
    program = os.path.abspath(sys.argv[2])
    servers = sys.argv[3:] or ["cgi", "lighttpd", "apache2", "nginx"]
    user = unprivileged_user()
    exit_on_ending_signals()

    processes = Processes()
    base = tempfile.mkdtemp(prefix="quillmere-servers.")
    failures = 0
    try:
        os.chmod(base, 0o755)
        marks = os.path.join(base, "marks")
        record = os.path.join(marks, "bodies")
        sites = {"site": write_site(base, program), "record": record,
                 "bound": write_site(base, program, "site-bound", record)}
        os.makedirs(marks)
        os.chmod(marks, 0o777)  # the program runs as nobody
        every = CASES + BOUND_CASES + RAISED_CASES
        print(f"{len(every)} cases, compared by status, content type and body bytes:")
        for case in every:
            print(f"  - {case.name}")
        for name in servers:
            if name == "cgi":
                failures += run_cases("cgi (the program alone)", CASES + RAISED_CASES,
                                      lambda case: cgi_request(sites["site"], program, case),
                                      False, Watch())
                continue
            failures += run_server(name, repo, base, sites, processes, user)
    finally:
        processes.stop_all()
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
