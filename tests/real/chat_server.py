#!/usr/bin/env python3
"""A loopback OpenAI chat-completions server with scripted, streamed answers.

Listens on 127.0.0.1 at a random port, prints the port and its pid on its
first stdout line, and answers every POST .../chat/completions with SSE chunks,
by the last user message:
- a title request (it begins "Write a title for a coding-agent session"): the
  text TITLE;
- "SAY: <text>": that text;
- "SLOW: ...": the word "story " every 0.2 s for a minute, or until the client
  goes (an answer long enough to be stopped or steered);
- "COUNT: ...": "0 ", "1 ", ... "39 " every 0.2 s, then the end (a numbered
  answer that ends by itself, for a prompt steered into it);
- anything else: one tool call (bash `echo hi`, or for "RUN: <command>" that
  command), and once its result follows the last user message, "All done.".
Requests are appended to $CHAT_LOG (one JSON line each) when set, before they
are answered.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = os.environ.get("CHAT_LOG")
TITLE = "Loopback Scripted Session Title"
SLOW_CHUNKS = 300
COUNT_CHUNKS = 40


def text_of(message):
    content = message.get("content")
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


def last_user_text(messages):
    for message in reversed(messages):
        if message.get("role") == "user":
            return text_of(message)
    return ""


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
        said = last_user_text(messages)
        # A tool result after the last user message: that prompt's call ran.
        last_user = max((i for i, m in enumerate(messages) if m.get("role") == "user"), default=-1)
        answered = any(m.get("role") == "tool" for m in messages[last_user + 1:])
        if said.startswith("SLOW: "):
            self.slow()
            return
        if said.startswith("COUNT: "):
            self.slow([str(k) + " " for k in range(COUNT_CHUNKS)])
            return
        if said.startswith("Write a title for a coding-agent session"):
            events = [chunk({"role": "assistant", "content": TITLE}), chunk({}, "stop")]
        elif said.startswith("SAY: "):
            events = [chunk({"role": "assistant", "content": said[len("SAY: "):]}), chunk({}, "stop")]
        elif answered:
            events = [chunk({"role": "assistant", "content": "All "}), chunk({"content": "done."}),
                      chunk({}, "stop")]
        else:
            command = said[len("RUN: "):] if said.startswith("RUN: ") else "echo hi"
            call = {"index": 0, "id": "call_1", "type": "function",
                    "function": {"name": "bash", "arguments": ""}}
            events = [chunk({"role": "assistant", "tool_calls": [call]}),
                      chunk({"tool_calls": [{"index": 0, "function": {"arguments": json.dumps({"command": command})}}]}),
                      chunk({}, "tool_calls")]
        events.append(dict(chunk({}), choices=[], usage={"prompt_tokens": 10, "completion_tokens": 5,
                                                          "total_tokens": 15}))
        self.start_stream()
        for event in events:
            self.send_event(event)
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()

    def send_event(self, event):
        self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
        self.wfile.flush()

    def slow(self, pieces=None):
        pieces = pieces or ["story "] * (SLOW_CHUNKS + 1)
        self.start_stream()
        self.close_connection = True
        try:
            self.send_event(chunk({"role": "assistant", "content": pieces[0]}))
            for piece in pieces[1:]:
                time.sleep(0.2)
                self.send_event(chunk({"content": piece}))
            self.send_event(chunk({}, "stop"))
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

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
