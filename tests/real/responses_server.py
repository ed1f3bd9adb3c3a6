#!/usr/bin/env python3
"""A model server on 127.0.0.1 for the real-agent tests: answers the OpenAI
Responses API as a streaming client calls it (POST .../responses with
"stream": true), each reply one short assistant message. A last user
message "RUN: <command>" is answered with one exec_command call of that
command first, "PATCH: <file>" with one apply_patch call adding that file
(one line, "made by the tool"); the message follows once the call's
output comes back. A call the sandbox refused is asked once more with
escalated permissions. A
last user message "SLOW: ..." is answered with the word "story " every
0.2 s for a minute, or until the client goes (an answer long enough to
be interrupted, or to send a prompt during). A
title request (a last user message beginning "Write a title for a
coding-agent session") is answered with TITLE; one whose titled prompt
holds "TITLE-RUN: <command>" (to the end of its line) first with one
exec_command call of that command, as a model that acts on the prompt.

Usage: responses_server.py PORT_FILE [LOG_FILE]
Binds a free port, writes it to PORT_FILE, and serves until killed or
until it has been idle for IDLE_LIMIT seconds. Each request body is
appended to LOG_FILE as one JSON line.
"""
import http.server
import json
import os
import sys
import threading
import time

# The test ends the server; this only bounds a server a crashed test leaves behind.
IDLE_LIMIT = 300
REPLY = "Hello from the loopback model."
TITLE = "Loopback Scripted Session Title"
TITLE_ASK = "Write a title for a coding-agent session"
SANDBOX_REFUSALS = ("Operation not permitted", "Permission denied")
SLOW_CHUNKS = 300
SLOW_PAUSE = 0.2

last_request = [time.monotonic()]


def sse(name, data):
    return ("event: %s\ndata: %s\n\n" % (name, json.dumps(data, separators=(",", ":")))).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        last_request[0] = time.monotonic()
        body = json.dumps({"object": "list", "data": [], "models": []}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        last_request[0] = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if len(sys.argv) > 2:
            with open(sys.argv[2], "a") as f:
                f.write(json.dumps({"path": self.path, "body": raw.decode("utf-8", "replace")}) + "\n")
        if not self.path.rstrip("/").endswith("/responses"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        rid = "resp_%d" % int(time.time() * 1000)
        mid = "msg_" + rid
        usage = {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens": 7, "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 19}
        command = command_asked(raw)
        if command is not None:
            kind, what = command
            if kind == "patch":
                patch = "*** Begin Patch\n*** Add File: %s\n+made by the tool\n*** End Patch\n" % what
                call = {"type": "custom_tool_call", "id": "fc_" + rid, "call_id": "call_" + rid, "name": "apply_patch",
                        "input": patch, "status": "completed"}
            else:
                call = {"type": "function_call", "id": "fc_" + rid, "call_id": "call_" + rid, "name": "exec_command",
                        "arguments": json.dumps(what), "status": "completed"}
            self.stream([
                sse("response.created", {"type": "response.created", "response": {"id": rid, "status": "in_progress"}}),
                sse("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": call}),
                sse("response.completed", {"type": "response.completed",
                                           "response": {"id": rid, "status": "completed", "output": [call], "usage": usage}}),
            ])
            return
        said = last_user_text(raw)
        reply = TITLE if said.startswith(TITLE_ASK) else REPLY
        chunks, pause = [reply], 0
        if said.startswith("SLOW: "):
            chunks, pause = ["story "] * SLOW_CHUNKS, SLOW_PAUSE
            reply = "".join(chunks)
        item = {"type": "message", "id": mid, "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": reply, "annotations": []}]}
        self.stream([
            sse("response.created", {"type": "response.created", "response": {"id": rid, "status": "in_progress"}}),
            sse("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                               "item": dict(item, status="in_progress", content=[])}),
        ] + [
            (sse("response.output_text.delta", {"type": "response.output_text.delta", "item_id": mid,
                                                "output_index": 0, "content_index": 0, "delta": chunk}), pause)
            for chunk in chunks
        ] + [
            sse("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
            sse("response.completed", {"type": "response.completed",
                                       "response": {"id": rid, "status": "completed", "output": [item], "usage": usage}}),
        ])

    def stream(self, events):
        """Writes each event; an (event, pause) pair waits `pause` seconds
        after it. A client that goes ends the stream."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            for e in events:
                e, pause = e if isinstance(e, tuple) else (e, 0)
                self.wfile.write(e)
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass


def last_user_text(raw):
    try:
        items = json.loads(raw).get("input", [])
    except ValueError:
        return ""
    for item in reversed(items):
        if item.get("type") == "message" and item.get("role") == "user":
            return "".join(part.get("text", "") for part in item.get("content", []))
    return ""


def output_text(output):
    if isinstance(output, str):
        return output
    return json.dumps(output)


def command_asked(raw):
    """The call to make, as (kind, what): for a "RUN: " prompt ("exec", the
    arguments of an exec_command call of its command) while no call has been
    answered, and once more with escalated permissions when the sandbox
    refused it (its output says "Operation not permitted" or "Permission
    denied"), as the developer instructions tell the model; for a "PATCH: "
    prompt ("patch", the file to add) while its call is unanswered; a title
    request's "TITLE-RUN: " as a "RUN: "; otherwise None."""
    try:
        items = json.loads(raw).get("input", [])
    except ValueError:
        return None
    for item in reversed(items):
        if item.get("type") == "custom_tool_call_output":
            return None
        if item.get("type") == "function_call_output":
            text = output_text(item.get("output"))
            call = next((i for i in items if i.get("type") == "function_call"
                         and i.get("call_id") == item.get("call_id")), None)
            if call is None or not any(r in text for r in SANDBOX_REFUSALS):
                return None
            args = json.loads(call.get("arguments") or "{}")
            if args.get("sandbox_permissions") == "require_escalated":
                return None
            return ("exec", {"cmd": args.get("cmd", ""), "sandbox_permissions": "require_escalated",
                             "justification": "Let tolk reach the Tolk app's socket outside the sandbox?"})
        if item.get("type") == "message" and item.get("role") == "user":
            for part in item.get("content", []):
                text = part.get("text", "")
                if text.startswith("RUN: "):
                    return ("exec", {"cmd": text[len("RUN: "):]})
                if text.startswith("PATCH: "):
                    return ("patch", text[len("PATCH: "):])
                if text.startswith(TITLE_ASK) and "TITLE-RUN: " in text:
                    return ("exec", {"cmd": text.split("TITLE-RUN: ", 1)[1].split("\n", 1)[0]})
            return None
    return None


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
