#!/usr/bin/env python3
"""Serves the installed demo site through Apache httpd as DEPLOY.md says; checks pages and a POST.

usage: serve_installed.py REPO_ROOT SITE APACHE_CONF

SITE is the installed demo site (its quillmere.cgi a link to the installed program) and
APACHE_CONF the installed copy of deploy/apache2.conf. The configuration's marks are filled in
for SITE, a temporary run directory and a free port on 127.0.0.1, and httpd runs it in the
foreground with `apache2 -d RUN -f CONF -DFOREGROUND`: its own instance, which leaves the
system's Apache configuration and service alone. Started as root, httpd runs the program as
nobody.

Exit status: 0 when every check passed, 1 otherwise. httpd is stopped, by its process group,
whatever happens.
"""

import os
import shutil
import sys
import tempfile


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    repo, site, conf_template = (os.path.abspath(arg) for arg in sys.argv[1:])
    sys.path.insert(0, os.path.join(repo, "tests", "servers"))
    import run_servers as servers

    servers.exit_on_ending_signals()

    # The demo's pages hold the time and the server's name, so each check looks for the parts
    # that show the request went through: the page's own text, the value sent, and the footer
    # that a Perl region writes with the server's name.
    footer = b"Built by Quillmere for Apache/"
    checks = [
        (servers.Case("/ alone asks for home", b"/", 200, None),
         [b"<title>A site built from templates \xc2\xb7 Quillmere</title>", footer]),
        (servers.Case("GET echo", b"/?echo&who=Ada+L%26", 200, None),
         [b'<strong id="method">GET</strong>', b'<code id="who-raw">Ada+L%26</code>',
          b'<td id="who-decoded">Ada L&amp;</td>', footer]),
        (servers.Case("POST echo", b"/", 200, None, method="POST",
                      data=b"echo=&who=Grace+H%3C&note=", headers=servers.FORM),
         [b'<strong id="method">POST</strong>', b'<code id="who-raw">Grace+H%3C</code>',
          b'<td id="who-decoded">Grace H&lt;</td>', footer]),
        (servers.Case("unknown entry point", b"/?nosuch", 404, None),
         [servers.error_page(b"invalid alias")]),
    ]

    processes = servers.Processes()
    base = tempfile.mkdtemp(prefix="quillmere-package.")
    failures = 0
    try:
        os.chmod(base, 0o755)
        run = os.path.join(base, "run")
        docroot = os.path.join(base, "docroot")
        os.makedirs(run)
        os.makedirs(docroot)
        port = servers.free_port()
        user = ("nobody", "nogroup") if os.geteuid() == 0 else None
        marks = {"SITE": site, "DOCROOT": docroot, "RUN": run, "PORT": str(port),
                 "USER": user[0] if user else "nobody", "GROUP": user[1] if user else "nogroup"}
        conf = os.path.join(run, "apache2.conf")
        servers.fill_template(conf_template, conf, marks)
        log = os.path.join(run, "server.log")
        proc = processes.start("apache2", ["apache2", "-d", run, "-f", conf, "-DFOREGROUND"], log)
        servers.wait_for_port(port, [("apache2", proc)], log)
        for case, expected in checks:
            body = b""
            try:
                response = servers.http_request(port, case)
                body = response.body
                problems = [f"no {part!r} in the body" for part in expected if part not in body]
                if response.status != case.status:
                    problems.insert(0, f"status {response.status}, expected {case.status}")
            except Exception as error:  # a server that drops the connection, a timeout
                problems = [f"request failed: {error!r}"]
            if problems:
                failures += 1
                print(f"  FAIL apache2: {case.name}: " + "; ".join(problems))
                print(f"       the body begins {body[:300]!r}")
            else:
                print(f"  ok   apache2: {case.name} ({case.method} {case.target.decode()})")
        if failures:
            print(servers.read_log(log))
    except Exception as error:
        print(f"apache2: FAILED: {error}")
        failures += 1
    finally:
        processes.stop_all()
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
