/*
 * Plain value structs for usage figures, each paired with a RECORD table that maps its members to
 * JSON keys. A Usage holds the overall figures, at most one ContextWindow and a list of ModelUsage
 * entries. Nothing here computes or cross-checks a figure, so totals and per-model entries may
 * disagree.
 */
#pragma once
// Token, cost and context-window figures as the agents report them.
#include "json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolk {

struct ContextWindow {
    std::uint64_t usedTokens = 0;
    std::uint64_t maxTokens = 0;
    friend bool operator==(ContextWindow const&, ContextWindow const&) = default;
};

struct ModelUsage {
    std::string model;
    std::optional<std::uint64_t> inputTokens;
    std::optional<std::uint64_t> outputTokens;
    std::optional<std::uint64_t> cachedInputTokens;
    std::optional<std::uint64_t> cacheWriteTokens;
    std::optional<std::uint64_t> webSearchRequests;
    std::optional<double> costUsd; // a non-finite cost is written as null
    // A single count, while Usage::contextWindow under the same key is an object with used and max
    // tokens.
    std::optional<std::uint64_t> contextWindow;
    std::optional<std::uint64_t> maxOutputTokens;
    // Compares costUsd as a double, so a record whose cost is NaN is not equal even to itself.
    friend bool operator==(ModelUsage const&, ModelUsage const&) = default;
};

// All figures absent is not the same as no usage: it is written with every key.
struct Usage {
    // Empty means no figure was given, which differs from a reported 0, also in comparisons.
    std::optional<std::uint64_t> inputTokens;
    std::optional<std::uint64_t> outputTokens;
    std::optional<std::uint64_t> cachedInputTokens;
    std::optional<std::uint64_t> cacheWriteTokens;
    std::optional<std::uint64_t> reasoningTokens;
    std::optional<std::uint64_t> totalTokens;
    std::optional<double> costUsd;
    std::optional<ContextWindow> contextWindow;
    std::optional<std::string> model;
    // A plain vector: unlike the optionals, it cannot tell a missing list from an empty one.
    std::vector<ModelUsage> perModel;
    friend bool operator==(Usage const&, Usage const&) = default;
};

} // namespace tolk

namespace tolk::json {

// This and RECORD<ModelUsage> stand before RECORD<Usage>, whose members have these types: a
// specialization must be declared before a use that would instantiate the primary template.
template<>
inline constexpr auto RECORD<ContextWindow> = record("ContextWindow",
    required("usedTokens", &ContextWindow::usedTokens),
    required("maxTokens", &ContextWindow::maxTokens));

template<>
inline constexpr auto RECORD<ModelUsage> = record("ModelUsage",
    required("model", &ModelUsage::model),
    optional("inputTokens", &ModelUsage::inputTokens),
    optional("outputTokens", &ModelUsage::outputTokens),
    optional("cachedInputTokens", &ModelUsage::cachedInputTokens),
    optional("cacheWriteTokens", &ModelUsage::cacheWriteTokens),
    optional("webSearchRequests", &ModelUsage::webSearchRequests),
    optional("costUsd", &ModelUsage::costUsd),
    optional("contextWindow", &ModelUsage::contextWindow),
    optional("maxOutputTokens", &ModelUsage::maxOutputTokens));

template<>
inline constexpr auto RECORD<Usage> = record("Usage",
    optional("inputTokens", &Usage::inputTokens),
    optional("outputTokens", &Usage::outputTokens),
    optional("cachedInputTokens", &Usage::cachedInputTokens),
    optional("cacheWriteTokens", &Usage::cacheWriteTokens),
    optional("reasoningTokens", &Usage::reasoningTokens),
    optional("totalTokens", &Usage::totalTokens),
    optional("costUsd", &Usage::costUsd),
    optional("contextWindow", &Usage::contextWindow),
    optional("model", &Usage::model),
    defaulted("perModel", &Usage::perModel));

} // namespace tolk::json
