#pragma once

namespace tolk::command {
class Registry;
}

namespace tolk::transcription {

// The dictation, transcription-settings and speech-model download commands.
void bind_commands(command::Registry& r);

} // namespace tolk::transcription
