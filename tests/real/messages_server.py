#!/usr/bin/env python3
"""A model server on 127.0.0.1 for the real-agent tests: answers the
Anthropic Messages API as Claude Code calls it (POST .../v1/messages with
"stream": true) with server-sent events, message_start, content_block_*,
message_delta and message_stop. It answers by the last text block of the
last user message (Claude Code puts what was typed last there, after any
reminders, and after an interrupted prompt):
- a title request ("Write a title for a coding-agent session ..."): TITLE;
- "RUN: <command>": one Bash call of that command;
- "SAY: <words> RUN: <command>": the words, then that Bash call, in one message;
- "CALL: <tool> <input as JSON>": one call of that tool (an MCP tool's
  "mcp__<server>__<tool>" name);
- a tool result with no text typed after it: DONE;
- "SLOW: ...": the word "story " every 0.2 s for a minute, or until the
  client goes (an answer long enough to be interrupted);
- "REFUSE": a 400 error as the API refuses a request, its message quoting
  a key and a bearer token (REFUSAL);
- anything else: REPLY.
"GATEWAY " before any of them answers it as a gateway or another provider
does: the usage's cache counts are null.
Every other POST (token counting and the like) gets a small JSON answer.

Usage: messages_server.py PORT_FILE [LOG_FILE]
Binds a free port, writes it to PORT_FILE, and serves until killed or
until it has been idle for IDLE_LIMIT seconds. Each request is appended to
LOG_FILE as one JSON line {"path", "body"} (the body as text).
"""
import http.server
import itertools
import json
import os
import sys
import threading
import time

# The test ends the server; this only bounds a server a crashed test leaves behind.
IDLE_LIMIT = 300
REPLY = "Hello from the loopback model."
DONE = "The command ran."
TITLE = "Loopback Scripted Session Title"
TITLE_ASK = "Write a title for a coding-agent session"
REFUSAL = "bad key sk-ant-api03-Zq9_refusedKEY-42 and Authorization: Bearer abc.def-ghiREFUSED"
SLOW_CHUNKS = 300
# As the API counts: the cache members are always there.
USAGE = {"input_tokens": 10, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0, "output_tokens": 1}
GATEWAY = "GATEWAY "
GATEWAY_USAGE = dict(USAGE, cache_creation_input_tokens=None, cache_read_input_tokens=None)

last_request = [time.monotonic()]
log_lock = threading.Lock()
# Every message has an id of its own, as the API gives: claude merges
# messages that share one.
message_ids = itertools.count(1)


def sse(data):
    return ("event: %s\ndata: %s\n\n" % (data["type"], json.dumps(data, separators=(",", ":")))).encode()


def blocks(message):
    content = message.get("content")
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    return [b for b in content or [] if isinstance(b, dict)]


def last_user(body):
    for message in reversed(body.get("messages", [])):
        if message.get("role") == "user":
            return blocks(message)
    return []


def typed(user_blocks):
    """What was typed last: the last text block that is not a reminder;
    None when a tool result comes after every typed text (Claude Code puts
    a prompt sent after a tool call into the message with the call's result)."""
    last = ""
    for b in user_blocks:
        if b.get("type") == "tool_result":
            last = None
        elif b.get("type") == "text" and not b.get("text", "").lstrip().startswith("<system-reminder>"):
            last = b["text"]
    return last


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.answer_json({"data": [], "has_more": False})

    def do_POST(self):
        last_request[0] = time.monotonic()
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        if len(sys.argv) > 2:
            with log_lock, open(sys.argv[2], "a") as f:
                f.write(json.dumps({"path": self.path, "body": raw}) + "\n")
        try:
            body = json.loads(raw)
        except ValueError:
            body = {}
        if not self.path.split("?")[0].endswith("/messages") or not body.get("stream"):
            self.answer_json({"input_tokens": 10} if "count_tokens" in self.path else self.whole(body, REPLY))
            return
        said = typed(last_user(body))
        model = body.get("model", "scripted")
        self.usage = USAGE
        if said is not None and said.startswith(GATEWAY):
            said = said[len(GATEWAY):]
            self.usage = GATEWAY_USAGE
        if said is None:
            self.stream(model, [self.text_block(0, [DONE])], "end_turn")
        elif said.startswith(TITLE_ASK):
            self.stream(model, [self.text_block(0, [TITLE])], "end_turn")
        elif said.startswith("SAY: ") and " RUN: " in said:
            words, _, command = said[len("SAY: "):].partition(" RUN: ")
            call = json.dumps({"command": command, "description": "Run the command"})
            self.stream(model, [self.text_block(0, [words]), self.tool_block(1, call)], "tool_use")
        elif said.startswith("RUN: "):
            call = json.dumps({"command": said[len("RUN: "):], "description": "Run the command"})
            self.stream(model, [self.tool_block(0, call)], "tool_use")
        elif said.startswith("CALL: "):
            tool, _, arguments = said[len("CALL: "):].partition(" ")
            self.stream(model, [self.tool_block(0, arguments or "{}", tool)], "tool_use")
        elif said.startswith("REFUSE"):
            self.refuse(REFUSAL)
        elif said.startswith("SLOW: "):
            self.stream(model, [self.text_block(0, ["story "] * SLOW_CHUNKS, 0.2)], "end_turn")
        else:
            self.stream(model, [self.text_block(0, ["Hello from ", "the loopback model."])], "end_turn")

    def whole(self, body, text):
        return {"id": "msg_loopback_whole", "type": "message", "role": "assistant", "model": body.get("model", "scripted"),
                "content": [{"type": "text", "text": text}], "stop_reason": "end_turn", "stop_sequence": None,
                "usage": dict(USAGE, output_tokens=5)}

    def refuse(self, message):
        data = json.dumps({"type": "error", "error": {"type": "invalid_request_error", "message": message}}).encode()
        self.send_response(400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def answer_json(self, value):
        data = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    @staticmethod
    def text_block(index, pieces, pause=0.0):
        events = [{"type": "content_block_start", "index": index, "content_block": {"type": "text", "text": ""}}]
        for piece in pieces:
            events.append(("pause", pause))
            events.append({"type": "content_block_delta", "index": index,
                           "delta": {"type": "text_delta", "text": piece}})
        events.append({"type": "content_block_stop", "index": index})
        return events

    @staticmethod
    def tool_block(index, arguments, name="Bash"):
        return [{"type": "content_block_start", "index": index,
                 "content_block": {"type": "tool_use", "id": "toolu_loopback_%d" % next(message_ids),
                                   "name": name, "input": {}}},
                {"type": "content_block_delta", "index": index,
                 "delta": {"type": "input_json_delta", "partial_json": arguments}},
                {"type": "content_block_stop", "index": index}]

    def stream(self, model, content, stop_reason):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        message_id = "msg_loopback_%d" % next(message_ids)
        start = {"type": "message_start", "message": {
            "id": message_id, "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": self.usage}}
        events = [start] + [e for block in content for e in block]
        events.append({"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                       "usage": {"output_tokens": 5} if self.usage is USAGE else dict(self.usage, output_tokens=5)})
        events.append({"type": "message_stop"})
        try:
            for event in events:
                if isinstance(event, tuple):
                    if event[1]:
                        time.sleep(event[1])
                    continue
                self.wfile.write(sse(event))
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port_file = sys.argv[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)

    def watchdog():
        while time.monotonic() - last_request[0] < IDLE_LIMIT:
            time.sleep(1)
        server.shutdown()

    threading.Thread(target=watchdog, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
