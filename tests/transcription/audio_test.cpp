// What a finished recording becomes before it reaches the engine, and the
// level meter's peak-since-last-read.
#include "transcription/audio.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolk::transcription;

TEST(Audio, SilenceDownMixAndRates)
{
    EXPECT_FALSE(audio::to_engine_samples({}, 48000, 2));
    EXPECT_FALSE(audio::to_engine_samples({ 0.00009f, -0.00009f, 0.0f }, 16000, 1));
    EXPECT_TRUE(audio::to_engine_samples({ 0.0f, 0.0001f }, 16000, 1)); // the threshold itself is sound

    // Stereo with an odd count: the incomplete last frame is dropped.
    auto mixed = audio::to_engine_samples({ 0.2f, 0.4f, -0.5f, 0.1f, 0.9f }, 16000, 2);
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->size(), 2u);
    EXPECT_FLOAT_EQ((*mixed)[0], 0.3f);
    EXPECT_FLOAT_EQ((*mixed)[1], -0.2f);

    std::vector<float> mono { 0.1f, -0.2f, 0.3f };
    EXPECT_EQ(*audio::to_engine_samples(mono, 16000, 1), mono);

    // 1000 frames at 48 kHz are fed as one chunk padded to 1024: about a
    // third of 1024 comes out, not a third of 1000.
    std::vector<float> tone(1000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2 * M_PI * 440 * double(i) / 48000);
    auto resampled = audio::to_engine_samples(tone, 48000, 1);
    ASSERT_TRUE(resampled);
    EXPECT_NEAR(double(resampled->size()), 1024.0 / 3, 3.0);
}

TEST(Audio, LevelIsThePeakSinceTheLastRead)
{
    audio::Captured c;
    float const first[] = { 0.1f, -0.6f, std::nanf(""), 0.3f };
    float const second[] = { 0.2f };
    audio::append(c, first, 4);
    audio::append(c, second, 1);
    EXPECT_FLOAT_EQ(audio::take_level(c), 0.6f);
    EXPECT_FLOAT_EQ(audio::take_level(c), 0.0f);
    EXPECT_EQ(c.samples.size(), 5u);
}
