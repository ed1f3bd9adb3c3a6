#!/usr/bin/env python3
"""A loopback OpenAI chat-completions server with scripted, streamed answers.

Listens on 127.0.0.1 at a random port, prints the port and its pid on its
first stdout line, and answers every POST .../chat/completions with SSE chunks: the first
request of a conversation gets one tool call (bash `echo hi`), a request that
already carries a tool result gets the text "All done.". Requests are appended
to $CHAT_LOG (one JSON line each) when set.
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = os.environ.get("CHAT_LOG")


def chunk(delta, finish=None):
    return {"id": "c1", "object": "chat.completion.chunk", "created": 0, "model": "scripted",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if LOG:
            with open(LOG, "a") as f:
                f.write(json.dumps(body) + "\n")
        messages = body.get("messages", [])
        answered = any(m.get("role") == "tool" for m in messages)
        if answered:
            events = [chunk({"role": "assistant", "content": "All "}), chunk({"content": "done."}),
                      chunk({}, "stop")]
        else:
            call = {"index": 0, "id": "call_1", "type": "function",
                    "function": {"name": "bash", "arguments": ""}}
            events = [chunk({"role": "assistant", "tool_calls": [call]}),
                      chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{\"command\":\"echo hi\"}"}}]}),
                      chunk({}, "tool_calls")]
        events.append(dict(chunk({}), choices=[], usage={"prompt_tokens": 10, "completion_tokens": 5,
                                                          "total_tokens": 15}))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        for event in events:
            self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(json.dumps({"object": "list", "data": [{"id": "scripted", "object": "model"}]}).encode())


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], os.getpid(), flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
