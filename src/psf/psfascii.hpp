// PSFASCII: the text form of PSF, including its sample values.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "psf/dataset.hpp"
#include "psf/property.hpp"

namespace valko::psf {

struct AsciiTypeDef;
struct AsciiTypeKind {
  // FLOAT, INT, COMPLEX (DOUBLE or SINGLE: the text holds the printed number either way),
  // STRUCT( ... ), STRING and ARRAY ( * ) of an element type.
  enum class Tag { Float, Int, Complex, Struct, String, Array };
  Tag tag = Tag::Float;
  std::vector<AsciiTypeDef> members;  // Struct: the members; Array: one unnamed element type
};
struct AsciiTypeDef {
  std::string name;
  AsciiTypeKind kind;
  PropertyBlock properties;
};

struct AsciiSignalRef {
  std::string name;
  std::string type_name;
  PropertyBlock properties;
};
struct AsciiGroup {
  std::string name;
  std::vector<AsciiSignalRef> members;
};
struct AsciiTraceNode {
  std::variant<AsciiSignalRef, AsciiGroup> v;  // Ref, Group
  bool is_group() const { return v.index() == 1; }
  const AsciiSignalRef& ref() const { return std::get<0>(v); }
  const AsciiGroup& group() const { return std::get<1>(v); }
};

// The values of one signal as the VALUE section gives them: a trace, a member of a struct
// trace ("<trace>.<member>", nested members joined the same way), a member of an info
// file's struct value, or a name the section holds without declaring it. An ARRAY value
// contributes all its elements.
struct AsciiColumn {
  Signal signal;        // name, units, and the values in file order
  bool filled = false;  // a value arrived; the first one fixed the kind
  bool mixed = false;   // values of different kinds arrived (a number and a text): unusable
};

struct PsfAscii {
  std::string path;
  PropertyBlock header;
  std::vector<AsciiTypeDef> types;
  std::vector<AsciiSignalRef> sweeps;
  std::vector<AsciiTraceNode> traces;
  std::vector<double> sweep_values;
  // One column per signal: the declared traces in trace order (with no values when the
  // file has no VALUE section), then each signal a value names without declaring it.
  std::vector<AsciiColumn> columns;

  // The whole text of a file, which must end with END: a text without it was cut short.
  static Result<PsfAscii> from_str(std::string path, std::string_view text);
};

// Tokens of the PSFASCII tokenizer. Texts point into the parsed text or into `owned`
// storage of the token list.
struct Tok {
  enum class Kind : std::uint8_t { Word, String, Int, Real, LParen, RParen, Star };
  Kind kind;
  union {
    std::int64_t i;  // Int
    double r;        // Real
  };
  std::string_view text;  // Word, String

  static Tok make(Kind k, std::string_view t = {}) {
    Tok x;
    x.kind = k;
    x.i = 0;
    x.text = t;
    return x;
  }
  static Tok integer(std::int64_t v) {
    Tok x = make(Kind::Int);
    x.i = v;
    return x;
  }
  static Tok real(double v) {
    Tok x = make(Kind::Real);
    x.r = v;
    return x;
  }
};
// The debugging form used by error messages: Some(Word("HEAD")), Some(Real(1e-9)), None.
std::string tok_debug(const Tok* t);

// Nesting of STRUCT and ARRAY types is bounded so that a hostile file cannot exhaust the stack.
inline constexpr int kMaxAsciiStructDepth = 256;

}  // namespace valko::psf
