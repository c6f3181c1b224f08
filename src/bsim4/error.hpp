// The error value of the native BSIM4 subsystem.
#pragma once
#include <cstdint>
#include <string>

namespace valko::bsim4 {

struct Bsim4Error {
  enum class Kind { Eval, Io, Model };
  Kind kind = Kind::Eval;
  std::int32_t code = 0;  // Eval: the evaluator's status
  std::string io;         // Io: the operating system's error text; Model: the message

  static Bsim4Error eval(std::int32_t code) { return {Kind::Eval, code, {}}; }
  static Bsim4Error io_error(std::string text) { return {Kind::Io, 0, std::move(text)}; }
  // A model file that cannot be read as ngspice would (text names file, line, parameter).
  static Bsim4Error model_error(std::string text) { return {Kind::Model, 0, std::move(text)}; }
  std::string display() const;
};

}  // namespace valko::bsim4
