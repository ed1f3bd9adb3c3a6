#include "base/memory.h"

#include <malloc.h>

namespace tolk::base {

void release_after_transient(std::size_t transient_bytes)
{
    if (transient_bytes >= LARGE_TRANSIENT_BYTES)
        ::malloc_trim(0);
}

} // namespace tolk::base
