# Serves the test pages from 127.0.0.1 on a free port, printed on the first
# line of standard output. Pages under /csp/ come with the policy many real
# sites send, which forbids eval and inline scripts.
import functools
import http.server
import sys

class Quiet(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        if self.path.startswith("/csp/"):
            self.send_header("Content-Security-Policy", "script-src 'self'")
        super().end_headers()

    def log_message(self, *args):
        pass


handler = functools.partial(Quiet, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
