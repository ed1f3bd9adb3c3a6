# Serves the test pages from 127.0.0.1 on a free port, printed on the first
# line of standard output. Pages under /csp/ come with the policy many real
# sites send, which forbids eval and inline scripts; /redirect?to=URL
# answers a redirect to URL.
import functools
import http.server
import sys
import urllib.parse

class Quiet(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        if self.path.startswith("/csp/"):
            self.send_header("Content-Security-Policy", "script-src 'self'")
        super().end_headers()

    def do_GET(self):
        parsed = urllib.parse.urlparse(self.path)
        if parsed.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", urllib.parse.parse_qs(parsed.query)["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


handler = functools.partial(Quiet, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
