#pragma once
// A value kept as its JSON text. An answer too large to hold twice (a whole
// session log) is written as text while it is read and handed on as it is,
// never as a tree of records first.
#include <string>

namespace tolk::json {

struct Encoded {
    std::string text;
};

} // namespace tolk::json
