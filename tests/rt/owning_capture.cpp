// Must not compile: each helper that takes a callable refuses one that owns
// memory (see require_trivially_copyable_callable in rt/async.h). Built by
// ctest once per helper, named by HELPER_<name>.
#include "rt/async.h"
#include "rt/sync.h"

#include <string>

namespace tolk {

rt::Task<std::size_t> owning_capture(std::string path)
{
#if defined(HELPER_run_blocking)
    co_return co_await rt::run_blocking([path] { return path.size(); });
#elif defined(HELPER_on_main)
    co_return co_await rt::on_main([path] { return path.size(); });
#elif defined(HELPER_get_or_init)
    static rt::OnceCell<std::size_t> cell;
    co_return co_await cell.get_or_init([path]() -> rt::Task<std::size_t> { co_return path.size(); });
#endif
}

} // namespace tolk
