/*
 * Registers nothing on the module; the body is empty.
 */
#include "python/register.hpp"

namespace valko::py {
void register_bsim4(nb::module_&) {}
}  // namespace valko::py
