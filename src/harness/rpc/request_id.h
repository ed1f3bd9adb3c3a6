#pragma once
// A JSON-RPC request id as the peer wrote it. The protocol lets it be a
// number, a string or null, and the answer must carry the same value: a
// peer that numbers its requests "perm-1" matches answers by that text.
//
//   auto id = RequestId::read(message["id"]);   // none for 1.5, true, {}
//   line["id"] = id->value();                   // "perm-1" stays a string
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolk::harness::rpc {

class RequestId {
public:
    RequestId() : m_value(std::int64_t { 0 }) {}
    RequestId(std::int64_t number) : m_value(number) {}
    explicit RequestId(std::string text) : m_value(std::move(text)) {}

    // An integer that fits 64 bits, a string or null; none for anything else.
    static std::optional<RequestId> read(nlohmann::json const& j)
    {
        if (j.is_null() || j.is_string())
            return RequestId(nlohmann::json(j));
        if (j.is_number_unsigned()) {
            if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return std::nullopt;
            return RequestId(static_cast<std::int64_t>(j.get<std::uint64_t>()));
        }
        if (j.is_number_integer())
            return RequestId(j.get<std::int64_t>());
        return std::nullopt;
    }

    nlohmann::json const& value() const { return m_value; }
    // The number, when it is one: Tolk's own requests are numbered.
    std::optional<std::int64_t> number() const
    {
        if (m_value.is_number_integer())
            return m_value.get<std::int64_t>();
        return std::nullopt;
    }
    // The number of Tolk's own request an answer's id names: the number, or
    // a string that is its decimal text, which some peers echo back ("7"
    // for 7). Left unmatched, that answer would leave its request waiting
    // for good. Only the plain form: "07", "+7" and " 7" name nothing.
    std::optional<std::int64_t> answered_number() const
    {
        if (auto n = number())
            return n;
        if (!m_value.is_string())
            return std::nullopt;
        auto const& text = m_value.get_ref<std::string const&>();
        if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0'))
            return std::nullopt;
        std::uint64_t n = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (n > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    // For records and messages: 7, "perm-1", null.
    std::string text() const { return m_value.dump(); }

    // 7 and "7" are different ids: a peer's request is answered under its own.
    friend bool operator==(RequestId const& a, RequestId const& b) { return a.m_value == b.m_value; }

private:
    explicit RequestId(nlohmann::json value) : m_value(std::move(value)) {}
    nlohmann::json m_value;
};

} // namespace tolk::harness::rpc
