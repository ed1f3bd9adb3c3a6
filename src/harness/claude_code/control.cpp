/*
 * Builds the JSON lines sent to Claude Code's stdin and the words that describe a request to the
 * user. ControlLine::make pairs a request with its id, and text() writes the outer object by hand
 * while the RECORD and UNION descriptions supply the inner one. user_line takes another route and
 * builds a free-form JSON tree for a prompt.
 */
#include "harness/claude_code/control.h"

#include "base/ids.h"
#include "json/codec.h"
#include "json/nlohmann.h"

namespace tolk::json {

namespace cc = ::tolk::harness::claude_code::control;

template<>
inline constexpr auto RECORD<cc::FlagSettings> = record("FlagSettings", required("fastMode", &cc::FlagSettings::fastMode));
template<>
inline constexpr auto RECORD<cc::SetModel> = record("SetModel", required("model", &cc::SetModel::model));
template<>
inline constexpr auto RECORD<cc::SetPermissionMode> = record("SetPermissionMode",
    required("mode", &cc::SetPermissionMode::mode));
// With no field there is no member pointer to deduce the type from, so it is named explicitly.
template<>
inline constexpr auto RECORD<cc::Interrupt> = record<cc::Interrupt>("Interrupt");
template<>
inline constexpr auto RECORD<cc::StopTask> = record("StopTask", required("task_id", &cc::StopTask::task_id));
template<>
inline constexpr auto RECORD<cc::ApplyFlagSettings> = record("ApplyFlagSettings",
    required("settings", &cc::ApplyFlagSettings::settings));
template<>
inline constexpr auto RECORD<cc::Initialize> = record<cc::Initialize>("Initialize");
// The tags follow the order of ControlRequest's alternatives: SetModel, at index 0, is written
// with the subtype "set_model". A new alternative needs its tag at the same position.
template<>
inline constexpr auto UNION<cc::ControlRequest> = internally_tagged<cc::ControlRequest>("ControlRequest", "subtype",
    { "set_model", "set_permission_mode", "interrupt", "stop_task", "apply_flag_settings", "initialize" });

} // namespace tolk::json

namespace tolk::harness::claude_code::control {

std::string FlagSettings::as_arg() const { return json::encode(*this); }

std::string_view sdk_mode(ApprovalPolicy mode) { return mode == ApprovalPolicy::Manual ? "default" : wire_name(mode); }

std::string_view purpose(ControlRequest const& request)
{
    // Index = the request's alternative, in ControlRequest's order.
    constexpr std::string_view PURPOSES[] = { "switch the model", "switch the permission mode", "stop the turn",
        "stop the background task", "switch fast mode", "start" };
    // Catches a request added without its words, but not two entries in the wrong order.
    static_assert(std::size(PURPOSES) == std::variant_size_v<ControlRequest>);
    return PURPOSES[request.index()];
}

ControlLine ControlLine::make(ControlRequest request)
{
    return ControlLine { .request_id = uuid_v7(), .request = std::move(request) };
}

std::string ControlLine::text() const
{
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string("control_request");
    w.key("request_id");
    w.string(request_id);
    w.key("request");
    json::write(w, request);
    w.end_object();
    return w.take();
}

json::Json user_line(std::string_view text, std::vector<PromptImage> const& images)
{
    nlohmann::json content;
    if (images.empty()) {
        content = std::string(text);
    } else {
        content = nlohmann::json::array();
        // An image sent without words gets no text block, so the array then holds image blocks
        // alone.
        if (!text.empty())
            content.push_back({ { "type", "text" }, { "text", std::string(text) } });
        for (auto const& image : images) {
            content.push_back({ { "type", "image" },
                { "source", { { "type", "base64" }, { "media_type", image.media_type }, { "data", image.data } } } });
        }
    }
    return json::Json(nlohmann::json {
        { "type", "user" },
        { "message", { { "role", "user" }, { "content", std::move(content) } } },
        { "parent_tool_use_id", nullptr },
    });
}

} // namespace tolk::harness::claude_code::control
