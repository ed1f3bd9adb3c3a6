#pragma once
// The front end packed into the executable at build time (tolk-pack): one
// brotli stream per file, looked up by its path in the build directory.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::shell {

struct PackedFileRow {
    std::string_view key;        // "/index.html", "/assets/index.js"
    std::size_t size;            // decompressed bytes
    std::size_t offset;          // into the blob
    std::size_t packed_size;
    std::string_view csp_hashes; // pages: "'sha256-…'" of each inline script, space separated
};

struct AssetTable {
    PackedFileRow const* rows = nullptr; // sorted by key
    std::size_t count = 0;
    unsigned char const* blob = nullptr;
};

// The real front end (frontend/dist), generated into the tolk executable.
AssetTable frontend_assets();

PackedFileRow const* find_asset(AssetTable const& table, std::string_view key);
// Decompresses on every call; nothing is cached. None for a damaged stream.
std::optional<std::string> asset_bytes(AssetTable const& table, PackedFileRow const& row);

} // namespace tolk::shell
