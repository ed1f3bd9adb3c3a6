/*
 * Binary-searches the table for a key, then inflates that row's slice of the same table's blob
 * into a new string.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tolk::shell {

PackedFileRow const* find_asset(AssetTable const& table, std::string_view key)
{
    auto const* end = table.rows + table.count;
    auto const* it = std::lower_bound(table.rows, end, key, [](PackedFileRow const& row, std::string_view k) { return row.key < k; });
    // lower_bound gives the first key not less than the one asked for, so a miss can land on a
    // neighbour.
    if (it == end || it->key != key)
        return nullptr;
    return it;
}

std::optional<std::string> asset_bytes(AssetTable const& table, PackedFileRow const& row)
{
    std::string out(row.size, '\0');
    std::size_t size = out.size();
    auto status = BrotliDecoderDecompress(row.packed_size, table.blob + row.offset, &size, reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != row.size)
        return std::nullopt;
    return out;
}

} // namespace tolk::shell
