// The error value of the native BSIM4 subsystem.
#pragma once
#include <cstdint>
#include <string>

namespace valko::bsim4 {

struct Bsim4Error {
  enum class Kind { Eval, Io };
  Kind kind = Kind::Eval;
  std::int32_t code = 0;  // Eval: the evaluator's status
  std::string io;         // Io: the operating system's error text

  static Bsim4Error eval(std::int32_t code) { return {Kind::Eval, code, {}}; }
  static Bsim4Error io_error(std::string text) { return {Kind::Io, 0, std::move(text)}; }
  std::string display() const;
};

}  // namespace valko::bsim4
