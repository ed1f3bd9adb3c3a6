// One or more sample lines of every kind Claude Code's Agent SDK and pi
// declare, for values.mjs: each with the fields Tolk's reader reads and
// the optional ones beside them, so that every null and every absence the
// declarations allow is tried. The compiler checks each sample against the
// pinned declarations: one they no longer allow fails the check.
const UUID = "00000000-0000-4000-8000-000000000001";
const SID = "00000000-0000-4000-8000-0000000000aa";
const ids = { uuid: UUID, session_id: SID };

const usage = {
    input_tokens: 10,
    output_tokens: 5,
    cache_read_input_tokens: 3,
    cache_creation_input_tokens: 2,
    cache_creation: { ephemeral_1h_input_tokens: 0, ephemeral_5m_input_tokens: 2 },
    fallback_credit: null,
    inference_geo: "us",
    iterations: null,
    output_tokens_details: { thinking_tokens: 1 },
    server_tool_use: { web_fetch_requests: 0, web_search_requests: 0 },
    service_tier: "standard",
    speed: null,
};

const message = (content) => ({
    id: "msg_1",
    container: null,
    content,
    context_management: null,
    diagnostics: null,
    model: "claude-sonnet-5-6",
    role: "assistant",
    stop_details: null,
    stop_reason: "end_turn",
    stop_sequence: null,
    type: "message",
    usage,
});

const modelUsage = {
    "claude-sonnet-5-6": {
        inputTokens: 10,
        outputTokens: 5,
        cacheReadInputTokens: 3,
        cacheCreationInputTokens: 2,
        webSearchRequests: 0,
        costUSD: 0.01,
        contextWindow: 200000,
        maxOutputTokens: 32000,
    },
};

// The result's usage declares no field nullable.
const resultUsage = { ...usage, iterations: [], speed: "standard" };

const result = (subtype, more) => ({
    type: "result",
    subtype,
    duration_ms: 1200,
    duration_api_ms: 1000,
    is_error: subtype !== "success",
    num_turns: 1,
    stop_reason: "end_turn",
    total_cost_usd: 0.01,
    usage: resultUsage,
    modelUsage,
    permission_denials: [],
    terminal_reason: "completed",
    origin: { kind: "human" },
    ...more,
    ...ids,
});

const errorResult = (subtype) => result(subtype, { errors: ["the model went away"] });

const stream = (event) => ({ type: "stream_event", event, parent_tool_use_id: null, ...ids });

const system = (subtype, more) => ({ type: "system", subtype, ...more, ...ids });

export const CLAUDE = {
    active_goal: [
        { type: "active_goal", value: { condition: "tests pass", iterations: 2, set_at: 1, tokens_at_start: 0, last_reason: "one fails" }, ...ids },
    ],
    assistant: [
        { type: "assistant", message: message([{ type: "text", text: "Hello", citations: null }]), parent_tool_use_id: null, ...ids },
        {
            type: "assistant",
            message: message([{ type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "ls" }, caller: { type: "direct" } }]),
            parent_tool_use_id: "toolu_0",
            subagent_type: "general-purpose",
            ...ids,
        },
        { type: "assistant", message: message([{ type: "thinking", thinking: "hm", signature: "sig" }]), parent_tool_use_id: null, ...ids },
    ],
    auth_status: [{ type: "auth_status", isAuthenticating: true, output: ["Opening the browser"], error: "timed out", ...ids }],
    control_cancel_request: [{ type: "control_cancel_request", request_id: "req-1" }],
    control_request: [
        {
            type: "control_request",
            request_id: "req-1",
            request: {
                subtype: "can_use_tool",
                tool_name: "Bash",
                input: { command: "touch f" },
                permission_suggestions: [
                    { type: "addRules", rules: [{ toolName: "Bash", ruleContent: "touch:*" }], behavior: "allow", destination: "localSettings" },
                    { type: "setMode", mode: "acceptEdits", destination: "session" },
                    { type: "addDirectories", directories: ["/w"], destination: "session" },
                ],
                blocked_path: "/w/f",
                decision_reason: "asks",
                decision_reason_type: "rule",
                title: "Run touch f",
                display_name: "Bash",
                description: "Creates f",
                tool_use_id: "toolu_1",
                agent_id: "agent-1",
            },
        },
        {
            type: "control_request",
            request_id: "req-2",
            request: {
                subtype: "elicitation",
                mcp_server_name: "srv",
                message: "Your name?",
                mode: "form",
                url: "https://example.invalid/",
                elicitation_id: "el-1",
                requested_schema: { type: "object", properties: { name: { type: "string" } } },
                title: "Name",
                display_name: "srv",
                description: "asks a name",
            },
        },
    ],
    control_response: [
        { type: "control_response", response: { subtype: "success", request_id: "req-1", response: { ok: true } } },
        { type: "control_response", response: { subtype: "error", request_id: "req-1", error: "no" } },
    ],
    conversation_reset: [{ type: "conversation_reset", new_conversation_id: UUID, trigger: "clear", timestamp: "2026-12-24T00:00:00Z", ...ids }],
    keep_alive: [{ type: "keep_alive" }],
    prompt_suggestion: [{ type: "prompt_suggestion", suggestion: "Run the tests", ...ids }],
    rate_limit_event: [
        {
            type: "rate_limit_event",
            rate_limit_info: {
                status: "allowed_warning",
                resetsAt: 1700000000,
                rateLimitType: "five_hour",
                utilization: 0.9,
                overageStatus: "allowed",
                overageResetsAt: 1700000000,
                overageDisabledReason: "out_of_credits",
                isUsingOverage: false,
            },
            ...ids,
        },
        { type: "rate_limit_event", rate_limit_info: { status: "rejected", resetsAt: 1700000000, rateLimitType: "five_hour" }, ...ids },
    ],
    "result/error_during_execution": [errorResult("error_during_execution")],
    "result/error_max_budget_usd": [errorResult("error_max_budget_usd")],
    "result/error_max_structured_output_retries": [errorResult("error_max_structured_output_retries")],
    "result/error_max_turns": [errorResult("error_max_turns")],
    "result/success": [result("success", { result: "Hello", api_error_status: null })],
    stream_event: [
        stream({ type: "message_start", message: message([]) }),
        stream({ type: "content_block_start", index: 0, content_block: { type: "text", text: "", citations: null } }),
        stream({ type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "toolu_1", name: "Bash", input: {} } }),
        stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Hel" } }),
        stream({ type: "content_block_delta", index: 1, delta: { type: "input_json_delta", partial_json: "{\"command\"" } }),
        stream({ type: "content_block_delta", index: 2, delta: { type: "thinking_delta", thinking: "hm", estimated_tokens: 1 } }),
        stream({ type: "content_block_delta", index: 2, delta: { type: "signature_delta", signature: "sig" } }),
        stream({ type: "content_block_stop", index: 0 }),
        stream({
            type: "message_delta",
            delta: { stop_reason: "end_turn", stop_sequence: null, container: null, stop_details: null },
            usage: {
                input_tokens: 10,
                output_tokens: 5,
                cache_read_input_tokens: 3,
                cache_creation_input_tokens: 2,
                server_tool_use: null,
                iterations: null,
                fallback_credit: null,
                output_tokens_details: null,
            },
            context_management: null,
        }),
        stream({ type: "message_stop" }),
    ],
    "system/api_retry": [system("api_retry", { attempt: 1, max_retries: 10, retry_delay_ms: 500, error_status: 529, error: "overloaded" })],
    "system/background_tasks_changed": [
        system("background_tasks_changed", { tasks: [{ task_id: "t1", task_type: "local_bash", description: "npm test", subagent_type: "x" }] }),
    ],
    "system/commands_changed": [
        system("commands_changed", { commands: [{ name: "review", description: "Review the change", argumentHint: "<file>" }] }),
    ],
    "system/compact_boundary": [
        system("compact_boundary", { compact_metadata: { trigger: "manual", pre_tokens: 1000, post_tokens: 100, duration_ms: 20 } }),
    ],
    "system/control_request_progress": [
        system("control_request_progress", { request_id: "req-1", status: "api_retry", attempt: 1, max_retries: 3, retry_delay_ms: 10, error_status: 529 }),
    ],
    "system/elicitation_complete": [system("elicitation_complete", { mcp_server_name: "srv", elicitation_id: "el-1" })],
    "system/files_persisted": [
        system("files_persisted", { files: [{ filename: "a.txt", file_id: "f1" }], failed: [{ filename: "b.txt", error: "EACCES" }], processed_at: "2026-12-24T00:00:00Z" }),
    ],
    "system/hook_progress": [
        system("hook_progress", { hook_id: "h1", hook_name: "fmt", hook_event: "PostToolUse", stdout: "", stderr: "", output: "" }),
    ],
    "system/hook_response": [
        system("hook_response", { hook_id: "h1", hook_name: "fmt", hook_event: "PostToolUse", output: "", stdout: "", stderr: "", exit_code: 0, outcome: "success" }),
    ],
    "system/hook_started": [system("hook_started", { hook_id: "h1", hook_name: "fmt", hook_event: "PostToolUse" })],
    "system/informational": [system("informational", { content: "Blocked by a hook", level: "warning", tool_use_id: "toolu_1" })],
    "system/init": [
        system("init", {
            agents: ["general-purpose"],
            apiKeySource: "none",
            betas: [],
            claude_code_version: "2.1.358",
            cwd: "/w",
            tools: ["Bash"],
            mcp_servers: [{ name: "srv", status: "connected" }],
            model: "claude-sonnet-5-6",
            permissionMode: "default",
            slash_commands: ["review"],
            output_style: "default",
            skills: [],
            plugins: [],
            fast_mode_state: "off",
            effort: "high",
        }),
    ],
    "system/local_command_output": [system("local_command_output", { content: "Total cost: $0.01" })],
    "system/memory_recall": [system("memory_recall", { mode: "select", memories: [{ path: "/m.md", scope: "personal", content: "x" }] })],
    "system/mirror_error": [system("mirror_error", { error: "EACCES", key: { projectKey: "p", sessionId: SID } })],
    "system/model_refusal_fallback": [
        system("model_refusal_fallback", {
            trigger: "refusal",
            direction: "retry",
            original_model: "claude-opus-5-6",
            fallback_model: "claude-sonnet-5-6",
            request_id: "r1",
            api_refusal_category: "x",
            api_refusal_explanation: "y",
            refused_user_message_uuid: UUID,
            content: "Retried on another model",
        }),
    ],
    "system/model_refusal_no_fallback": [
        system("model_refusal_no_fallback", {
            original_model: "claude-opus-5-6",
            request_id: "r1",
            api_refusal_category: "x",
            api_refusal_explanation: "y",
            refused_user_message_uuid: UUID,
            content: "The model refused",
        }),
    ],
    "system/notification": [
        system("notification", { key: "k", text: "Heads up", priority: "high", color: "red", timeout_ms: 100 }),
        system("notification", { key: "fast-mode-off", text: "Fast mode is off", priority: "low" }),
    ],
    "system/permission_denied": [
        system("permission_denied", { tool_name: "Bash", tool_use_id: "toolu_1", agent_id: "a1", decision_reason_type: "rule", decision_reason: "deny rule", message: "Denied" }),
    ],
    "system/plugin_install": [system("plugin_install", { status: "failed", name: "p", error: "no network" })],
    "system/session_state_changed": [system("session_state_changed", { state: "idle" })],
    "system/session_writes_lost": [system("session_writes_lost", { error_code: "ENOSPC", lost: ["transcript"], transcript_session_ids: [SID] })],
    "system/status": [system("status", { status: "compacting", permissionMode: "default", compact_result: "success", compact_error: "x" })],
    "system/task_notification": [
        system("task_notification", {
            task_id: "t1",
            tool_use_id: "toolu_1",
            status: "completed",
            task_type: "local_agent",
            output_file: "/o",
            summary: "Done",
            usage: { total_tokens: 100, tool_uses: 2, duration_ms: 50 },
            duration_ms: 50,
        }),
    ],
    "system/task_progress": [
        system("task_progress", {
            task_id: "t1",
            tool_use_id: "toolu_1",
            description: "Explore",
            subagent_type: "Explore",
            usage: { total_tokens: 100, tool_uses: 2, duration_ms: 50 },
            last_tool_name: "Read",
            summary: "Reading",
        }),
    ],
    "system/task_started": [
        system("task_started", { task_id: "t1", tool_use_id: "toolu_1", description: "Explore", subagent_type: "Explore", task_type: "local_agent", prompt: "Look" }),
    ],
    "system/task_updated": [system("task_updated", { task_id: "t1", patch: { status: "running", description: "Explore" } })],
    "system/thinking_tokens": [system("thinking_tokens", { estimated_tokens: 100, estimated_tokens_delta: 10 })],
    "system/worker_shutting_down": [system("worker_shutting_down", { reason: "restart" })],
    tool_progress: [
        { type: "tool_progress", tool_use_id: "toolu_1", tool_name: "Bash", parent_tool_use_id: null, elapsed_time_seconds: 2, task_id: "t1", ...ids },
    ],
    tool_use_summary: [{ type: "tool_use_summary", summary: "Ran the tests", preceding_tool_use_ids: ["toolu_1"], ...ids }],
    user: [
        {
            type: "user",
            message: { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_1", content: [{ type: "text", text: "out" }], is_error: false }] },
            parent_tool_use_id: null,
            tool_use_result: { stdout: "out", stderr: "", interrupted: false },
            timestamp: "2026-12-24T00:00:00Z",
            isSynthetic: false,
            subagent_type: "Explore",
            ...ids,
        },
        {
            type: "user",
            message: {
                role: "user",
                content: [
                    { type: "text", text: "look" },
                    { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0KGgo=" } },
                ],
            },
            parent_tool_use_id: null,
            isReplay: true,
            ...ids,
        },
        { type: "user", message: { role: "user", content: "hi" }, parent_tool_use_id: null, session_id: SID },
    ],
};

const piUsage = { input: 10, output: 5, cacheRead: 3, cacheWrite: 2, totalTokens: 20, cost: { input: 0.01, output: 0.01, cacheRead: 0, cacheWrite: 0, total: 0.02 } };
const piAssistant = (content) => ({
    role: "assistant",
    content,
    api: "anthropic-messages",
    provider: "anthropic",
    model: "claude-sonnet-5-6",
    responseId: "r1",
    usage: piUsage,
    stopReason: "stop",
    errorMessage: "x",
    timestamp: 1,
});
const piText = piAssistant([
    { type: "text", text: "Hello", textSignature: "s" },
    { type: "thinking", thinking: "hm", thinkingSignature: "s", redacted: false },
    { type: "toolCall", id: "call_1", name: "bash", arguments: { command: "ls" }, thoughtSignature: "s" },
]);
const piUser = { role: "user", content: [{ type: "text", text: "hi" }], timestamp: 1 };
const piResult = { role: "toolResult", toolCallId: "call_1", toolName: "bash", content: [{ type: "text", text: "out" }], details: {}, isError: false, timestamp: 1 };
const update = (assistantMessageEvent) => ({ type: "message_update", message: piText, assistantMessageEvent });

export const PI = {
    agent_end: [{ type: "agent_end", messages: [piUser, piText, piResult] }],
    agent_start: [{ type: "agent_start" }],
    auto_retry_end: [{ type: "auto_retry_end", success: false, attempt: 2, finalError: "overloaded" }],
    auto_retry_start: [{ type: "auto_retry_start", attempt: 1, maxAttempts: 3, delayMs: 100, errorMessage: "overloaded" }],
    compaction_end: [
        { type: "compaction_end", reason: "manual", result: { summary: "s", firstKeptEntryId: "e1", tokensBefore: 100, details: {} }, aborted: false, willRetry: false, errorMessage: "x" },
    ],
    compaction_start: [{ type: "compaction_start", reason: "threshold" }],
    extension_ui_request: [
        { type: "extension_ui_request", id: "u1", method: "select", title: "Pick", options: ["a", "b"], timeout: 10 },
        { type: "extension_ui_request", id: "u2", method: "confirm", title: "Sure?", message: "Go on", timeout: 10 },
        { type: "extension_ui_request", id: "u3", method: "input", title: "Name", placeholder: "name", timeout: 10 },
        { type: "extension_ui_request", id: "u4", method: "editor", title: "Edit", prefill: "text" },
        { type: "extension_ui_request", id: "u5", method: "notify", message: "Done", notifyType: "warning" },
        { type: "extension_ui_request", id: "u6", method: "setStatus", statusKey: "k", statusText: "busy" },
        { type: "extension_ui_request", id: "u7", method: "setWidget", widgetKey: "w", widgetLines: ["a"], widgetPlacement: "aboveEditor" },
        { type: "extension_ui_request", id: "u8", method: "setTitle", title: "T" },
        { type: "extension_ui_request", id: "u9", method: "set_editor_text", text: "t" },
    ],
    message_end: [{ type: "message_end", message: piText }, { type: "message_end", message: piUser }, { type: "message_end", message: piResult }],
    message_start: [{ type: "message_start", message: piText }],
    message_update: [
        update({ type: "start", partial: piText }),
        update({ type: "text_start", contentIndex: 0, partial: piText }),
        update({ type: "text_delta", contentIndex: 0, delta: "Hel", partial: piText }),
        update({ type: "text_end", contentIndex: 0, content: "Hello", partial: piText }),
        update({ type: "thinking_start", contentIndex: 1, partial: piText }),
        update({ type: "thinking_delta", contentIndex: 1, delta: "hm", partial: piText }),
        update({ type: "thinking_end", contentIndex: 1, content: "hm", partial: piText }),
        update({ type: "toolcall_start", contentIndex: 2, partial: piText }),
        update({ type: "toolcall_delta", contentIndex: 2, delta: "{", partial: piText }),
        update({ type: "toolcall_end", contentIndex: 2, toolCall: { type: "toolCall", id: "call_1", name: "bash", arguments: { command: "ls" } }, partial: piText }),
        update({ type: "done", reason: "stop", message: piText }),
        update({ type: "error", reason: "error", error: piText }),
    ],
    queue_update: [{ type: "queue_update", steering: ["a"], followUp: ["b"] }],
    response: [
        { id: "1", type: "response", command: "prompt", success: true },
        { id: "2", type: "response", command: "abort", success: true },
        { id: "3", type: "response", command: "prompt", success: false, error: "busy" },
    ],
    session_info_changed: [{ type: "session_info_changed", name: "My session" }],
    thinking_level_changed: [{ type: "thinking_level_changed", level: "high" }],
    tool_execution_end: [{ type: "tool_execution_end", toolCallId: "call_1", toolName: "bash", result: { content: [{ type: "text", text: "out" }] }, isError: false }],
    tool_execution_start: [{ type: "tool_execution_start", toolCallId: "call_1", toolName: "bash", args: { command: "ls" } }],
    tool_execution_update: [
        { type: "tool_execution_update", toolCallId: "call_1", toolName: "bash", args: { command: "ls" }, partialResult: { content: [{ type: "text", text: "o" }] } },
    ],
    turn_end: [{ type: "turn_end", message: piText, toolResults: [piResult] }],
    turn_start: [{ type: "turn_start" }],
};
