#pragma once
// The lines written to Claude Code's stdin: control requests (records, keys
// in declaration order, a fresh UUID v7 request id each) and the user line
// (free-form, keys sorted).
//
//   auto line = ControlLine::make(control::SetModel { .model = "opus" });
//   std::string text = line.text();   // {"type":"control_request","request_id":"…","request":{…}}
#include "events/permission_mode.h"
#include "json/json.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::harness::claude_code::control {

struct FlagSettings {
    bool fastMode = false;
    // The `--settings` launch text: {"fastMode":true} or {"fastMode":false}.
    std::string as_arg() const;
};

struct SetModel {
    std::string model;
};
struct SetPermissionMode {
    std::string mode; // "plan", "default", "auto", "dontAsk" or "bypassPermissions"
};

// A session's mode as the control protocol names it: the command line's
// "manual" is "default" there, the others are the same.
std::string_view sdk_mode(ApprovalPolicy mode);
struct Interrupt {};
struct StopTask {
    std::string task_id;
};
struct ApplyFlagSettings {
    FlagSettings settings;
};
struct Initialize {};

using ControlRequest = std::variant<SetModel, SetPermissionMode, Interrupt, StopTask, ApplyFlagSettings, Initialize>;

// What a request asks, in words that follow "Claude Code did not ".
std::string_view purpose(ControlRequest const& request);

struct ControlLine {
    std::string request_id;
    ControlRequest request;

    // Never fails. A live session takes the agent's answer off its list of
    // requests asked (ClaudeStdin::asked); only the probe waits for one.
    static ControlLine make(ControlRequest request);
    // Compact JSON without the line feed.
    std::string text() const;
};

// One image of a prompt, ready for the wire.
struct PromptImage {
    std::string media_type;
    std::string data; // standard base64
};

// The user line: "content" is the bare text without images, else the text
// block (when the text is not empty) then one block per image. A prompt of
// the user's belongs to no tool call: "parent_tool_use_id" is null (the SDK
// requires the key).
json::Json user_line(std::string_view text, std::vector<PromptImage> const& images);

} // namespace tolk::harness::claude_code::control
