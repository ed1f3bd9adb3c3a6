#!/usr/bin/env python3
"""A stdio MCP server for the real-agent tests (newline-delimited JSON-RPC).

Tools:
- "echo" {"text"}: answers "echo: <text>";
- "ask" {}: asks the client for a name and a colour with "elicitation/create"
  (a form of two properties) and answers "asked: <action> <content as JSON>".
Every line read and written is appended to $MCP_LOG when it is set.
"""
import json
import os
import sys

LOG = os.environ.get("MCP_LOG")
next_id = [1000]


def log(direction, message):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps({"dir": direction, "message": message}) + "\n")


def send(message):
    log("out", message)
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def read():
    line = sys.stdin.readline()
    if not line:
        return None
    message = json.loads(line)
    log("in", message)
    return message


TOOLS = [
    {"name": "echo", "description": "Echoes its text.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}},
    {"name": "ask", "description": "Asks the user for a name and a colour.",
     "inputSchema": {"type": "object", "properties": {}}},
]

ASK_SCHEMA = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "title": "Your name", "description": "What should I call you?"},
        "colour": {"type": "string", "title": "Colour", "enum": ["red", "green", "blue"]},
    },
    "required": ["name"],
}


def elicit():
    ask_id = next_id[0]
    next_id[0] += 1
    send({"jsonrpc": "2.0", "id": ask_id, "method": "elicitation/create",
          "params": {"message": "Tell me who you are.", "requestedSchema": ASK_SCHEMA}})
    while True:
        message = read()
        if message is None:
            sys.exit(0)
        if message.get("id") == ask_id and "method" not in message:
            return message
        handle(message)


def handle(message):
    method = message.get("method")
    if method is None:
        return
    if "id" not in message:
        return  # notifications
    rid = message["id"]
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": rid, "result": {
            "protocolVersion": message.get("params", {}).get("protocolVersion", "2025-06-18"),
            "capabilities": {"tools": {}}, "serverInfo": {"name": "loop", "version": "1.0.0"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": TOOLS}})
    elif method == "tools/call":
        params = message.get("params", {})
        name = params.get("name")
        if name == "echo":
            text = "echo: " + str(params.get("arguments", {}).get("text", ""))
        elif name == "ask":
            answer = elicit()
            result = answer.get("result") or {}
            if "error" in answer:
                text = "asked: error " + json.dumps(answer["error"], sort_keys=True)
            else:
                text = "asked: " + str(result.get("action")) + " " + json.dumps(result.get("content"), sort_keys=True)
        else:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": "no tool " + str(name)}})
            return
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": text}]}})
    elif method == "ping":
        send({"jsonrpc": "2.0", "id": rid, "result": {}})
    else:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "no method " + method}})


def main():
    while True:
        message = read()
        if message is None:
            return
        handle(message)


if __name__ == "__main__":
    main()
