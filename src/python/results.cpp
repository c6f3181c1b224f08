/*
 * Adds no Python bindings; the module is left unchanged.
 */
#include "python/register.hpp"

namespace valko::py {
void register_results(nb::module_&) {}
}  // namespace valko::py
