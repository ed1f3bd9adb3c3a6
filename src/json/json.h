#pragma once
// Free-form JSON values: objects keep their keys sorted, as every free-form
// object the application writes. A value type over nlohmann::json that keeps
// the nlohmann header out of this one; .cpp files that build or inspect
// values include "json/nlohmann.h" and use get().
//
// A decoded value (from_value: every Json field a record reads) is kept as
// its compact text, already in the form dump() gives, in one allocation:
// most are only written back, and a tree of nodes per line cost more than
// the rest of decoding. The tree is built on the first get(): get() const
// builds it once beside the text (safe from several threads at once, as any
// const use), get() drops the text, since the tree may change (a reference
// get() const gave ends there). parse() builds the tree at once: a text
// parsed whole is there to be looked into.
//
//   Json input = TRY(Json::parse(R"({"b":1,"a":[true,null]})"));
//   input.dump();                        // {"a":[true,null],"b":1}
//   nlohmann::json& j = input.get();     // needs "json/nlohmann.h"
#include "base/fail.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolk::json {

class Value;
class Writer;

class Json {
public:
    Json(); // null
    Json(nlohmann::json const& j);
    Json(nlohmann::json&& j);
    Json(Json const& other);
    Json(Json&& other) noexcept;
    Json& operator=(Json const& other);
    Json& operator=(Json&& other) noexcept;
    ~Json();

    static Json object();
    static Json array();
    // Duplicate keys: the last one wins, as for every free-form object.
    static Json from_value(Value const& v);
    // Strict reader rules (depth limit, messages with position).
    static Result<Json> parse(std::string_view text);

    nlohmann::json& get();
    nlohmann::json const& get() const;

    bool is_null() const;
    bool is_object() const;
    // The compact text a decoded value is still kept as (what dump() gives),
    // or none once it is a tree: a caller can look for a key without a tree.
    std::optional<std::string_view> kept_text() const;

    // Compact or pretty text with our escape and float rules.
    std::string dump() const;
    std::string dump_pretty() const;
    void write(Writer& w) const;

    friend bool operator==(Json const& a, Json const& b);

private:
    struct Text;
    void drop_text();

    // Holds one nlohmann::json in place (null while m_text holds the value);
    // its size is checked in json.cpp.
    alignas(8) unsigned char m_storage[16];
    Text* m_text = nullptr;
};

} // namespace tolk::json
