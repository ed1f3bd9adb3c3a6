// The transcription commands: thin bindings over dictation.h and models.h.
#include "transcription/commands.h"

#include "command/registry.h"
#include "transcription/dictation.h"
#include "transcription/models.h"

namespace tolk::transcription {

namespace {

// Answers an empty optional once capture runs. A refusal such as NeedsModelRefusal is a successful
// value here, so the front end must look inside it; only a failure to open the source comes back
// as an error.
asio::awaitable<Result<std::optional<StartRefusal>>> start_command()
{
    co_return co_await start_transcription(state());
}
asio::awaitable<Result<double>> level_command()
{
    // Reading the level also resets it to 0, so two pollers would each see only part of the peaks.
    co_return co_await transcription_level(state());
}
asio::awaitable<Result<void>> cancel_command()
{
    co_await cancel_transcription(state());
    co_return Ok();
}
asio::awaitable<Result<TranscribeOutcome>> stop_command()
{
    co_return co_await stop_transcription(state());
}
// The path is taken by value because a coroutine may resume after its caller's arguments are gone;
// the copy lives in the coroutine's frame.
asio::awaitable<Result<TranscribeOutcome>> retry_command(std::string path)
{
    co_return co_await retry_transcription(state(), std::move(path));
}
asio::awaitable<Result<TranscriptionStatus>> status_command()
{
    co_return co_await transcription_status();
}
asio::awaitable<Result<void>> mute_command(bool mute)
{
    co_return co_await set_transcription_mute(mute);
}
asio::awaitable<Result<void>> device_command(std::optional<std::string> device)
{
    co_return co_await select_transcription_device(std::move(device));
}
asio::awaitable<Result<void>> select_command(std::optional<std::string> model_id)
{
    co_return co_await select_transcription_model(state(), std::move(model_id));
}
asio::awaitable<Result<void>> delete_command(std::string model_id)
{
    co_return co_await delete_transcription_model(state(), std::move(model_id));
}
asio::awaitable<Result<void>> download_command(std::string model_id)
{
    co_return co_await download_transcription_model(std::move(model_id));
}
asio::awaitable<Result<void>> cancel_download_command(std::string model_id)
{
    // A plain call with nothing to await; Ok is answered without asking whether this id was being
    // downloaded.
    cancel_transcription_download(model_id);
    co_return Ok();
}

} // namespace

// Handlers are template arguments, fixed at compile time and carrying no data, which is why those
// that need the shared state call state() themselves. The strings are the names callers use, so
// renaming one breaks its callers.
void bind_commands(command::Registry& r)
{
    r.task<&start_command>("start_transcription");
    r.task<&level_command>("transcription_level");
    r.task<&cancel_command>("cancel_transcription");
    r.task<&stop_command>("stop_transcription");
    r.task<&retry_command>("retry_transcription");
    r.task<&status_command>("transcription_status");
    r.task<&mute_command>("set_transcription_mute");
    r.task<&device_command>("select_transcription_device");
    r.task<&select_command>("select_transcription_model");
    r.task<&delete_command>("delete_transcription_model");
    r.task<&download_command>("download_transcription_model");
    r.task<&cancel_download_command>("cancel_transcription_download");
}

} // namespace tolk::transcription
