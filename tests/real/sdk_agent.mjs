// An ACP agent on the pinned @agentclientprotocol/sdk, for what claude-agent-acp
// never sends: each prompt asks a permission and withdraws it a second later
// (the SDK sends "$/cancel_request" and its promise waits for the client's
// answer); the turn ends once that promise settles, its text saying how.
import { agent, ndJsonStream, PROTOCOL_VERSION } from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";

let sessions = 0;
const app = agent()
  .onRequest("initialize", () => ({ protocolVersion: PROTOCOL_VERSION, agentCapabilities: { loadSession: true } }))
  .onRequest("session/new", () => ({
    sessionId: `sdk-session-${++sessions}`,
    modes: { currentModeId: "default", availableModes: [{ id: "default", name: "Default" }] },
  }))
  .onRequest("session/load", () => ({}))
  .onRequest("session/set_mode", () => ({}))
  .onNotification("session/cancel", () => {})
  .onRequest("session/prompt", async ({ params, client }) => {
    const update = (u) => client.notify("session/update", { sessionId: params.sessionId, update: u });
    await update({ sessionUpdate: "tool_call", toolCallId: "t1", title: "make", kind: "execute", status: "pending", rawInput: { command: "make" } });
    const withdraw = new AbortController();
    setTimeout(() => withdraw.abort(), 1000);
    let settled;
    try {
      const answer = await client.request(
        "session/request_permission",
        {
          sessionId: params.sessionId,
          toolCall: { toolCallId: "t1", title: "make" },
          options: [
            { optionId: "allow", name: "Allow", kind: "allow_once" },
            { optionId: "reject", name: "Reject", kind: "reject_once" },
          ],
        },
        { cancellationSignal: withdraw.signal },
      );
      settled = `answered ${answer.outcome.outcome}`;
    } catch (error) {
      settled = `refused ${error?.code ?? error}`;
    }
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: `The request was ${settled}.` } });
    return { stopReason: "end_turn" };
  });
app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
