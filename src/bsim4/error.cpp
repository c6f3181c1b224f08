/*
 * Formats a Bsim4Error by its kind: Eval shows its status code, Io prefixes the system's text, and
 * Model gives its message as is.
 */
#include "bsim4/error.hpp"

namespace valko::bsim4 {

std::string Bsim4Error::display() const {
  switch (kind) {
    case Kind::Eval:
      return "BSIM4 evaluation failed (code " + std::to_string(code) + ")";
    case Kind::Io:
      return "BSIM4 model-file I/O error: " + io;
    case Kind::Model:
      return io;
  }
  return {};
}

}  // namespace valko::bsim4
