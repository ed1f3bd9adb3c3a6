#pragma once
#include <string>
#include <string_view>

namespace tolk {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart, so
// writing never fails on bytes an agent or a file handed us.
std::string lossy_utf8(std::string_view bytes);

} // namespace tolk
