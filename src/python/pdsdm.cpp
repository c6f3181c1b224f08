/*
 * Defines register_pdsdm with an empty body, so its call in the module entry adds nothing to the
 * module.
 */
#include "python/register.hpp"

namespace valko::py {
void register_pdsdm(nb::module_&) {}
}  // namespace valko::py
