#include "shell/page_preload.h"

#include <cstdlib>
#include <unistd.h>

namespace tolk::shell {

namespace {

constexpr char const* PRELOAD_VARIABLE = "LD_PRELOAD";

#ifdef TOLK_FLITE_BIG_VOICE
constexpr std::string_view VOICE = TOLK_FLITE_BIG_VOICE;
#else
constexpr std::string_view VOICE;
#endif

bool PREPARED = false;
bool APPLIED = false;

} // namespace

std::string plan_page_preload(std::string_view voice, bool voice_exists, bool user_preload_set)
{
    if (voice.empty() || !voice_exists || user_preload_set)
        return {};
    return std::string(voice);
}

void prepare_page_preload()
{
    if (PREPARED)
        return;
    PREPARED = true;
    std::string voice(VOICE);
    // a missing file would make the loader complain in every child
    std::string value = plan_page_preload(voice, !voice.empty() && ::access(voice.c_str(), R_OK) == 0,
        std::getenv(PRELOAD_VARIABLE) != nullptr);
    if (value.empty())
        return;
    ::setenv(PRELOAD_VARIABLE, value.c_str(), 1);
    APPLIED = true;
}

void restore_page_preload()
{
    if (APPLIED)
        ::unsetenv(PRELOAD_VARIABLE);
    APPLIED = false;
}

} // namespace tolk::shell
