// A reader of SPICE model files, far enough to drive the native BSIM4 evaluator, that
// reads them as ngspice does: `.include` and `.lib` files and sections, global `.param`
// definitions (the last definition of a name wins, wherever it stands, except that one calling
// a random function wins over those that do not), `.model` cards
// of BSIM4 transistors with their parameters evaluated by ngspice's expression rules, and
// ngspice's bin selection by W and L. Whatever it cannot read or evaluate - a missing
// file, an unknown parameter or function, a division by zero, a non-finite value, a
// malformed statement, `.if` blocks, `.option scale` - is an error naming the file and
// line, the parameter and the expression; no value is guessed. Device lines and other
// statements are passed over. Transistor subcircuit defaults are read too (tolerantly).
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace valko::bsim4 {

using ParamList = std::vector<std::pair<std::string, double>>;
using ParamTable = std::map<std::string, double>;

struct Bsim4ModelCard {
  std::string name;        // lower-case as ngspice sees it, e.g. "nch.3"
  std::string model_type;  // "nmos" or "pmos"
  ParamList params;        // file order, lower-case names; later duplicates win when applied
  std::optional<double> lmin;
  std::optional<double> lmax;
  std::optional<double> wmin;
  std::optional<double> wmax;
  // The version as written ("4.5", "4.8.3"; not in params), or "default" when not given
  // (ngspice then uses its newest BSIM4).
  std::string version = "default";
  std::string origin;  // "file:line" of the .model statement
};

// A call of a random function (agauss, gauss, aunif, unif, limit) whose draw can change a
// value. ngspice draws such a call anew every time it reads the netlist.
struct RandomDraw {
  std::string function;  // lower-case name
  std::string call;      // the call as written, "agauss(0, 0.012, 3)"
  // The draw's absolute spread from the nominal arguments: |avar / sigma| (agauss),
  // |nom * rvar / sigma| (gauss), |avar| (aunif, limit), |nom * rvar| (unif); NaN when
  // it could not be evaluated.
  double spread = 0.0;
  std::string param;  // the global .param whose expression holds the call, or empty
  std::string where;  // the statement part it stands in: "parameter dvth_n = '...'"
  std::string at;     // "file:line"
  std::string expr;   // the expression holding the call
};

// A function a model defines, `.func name(args) {body}` (or `= body`, `'body'`, or
// `.param name(args) = body`). ngspice expands a call with the arguments bound by value and
// every other name of the body resolved where the call stands (a subcircuit's parameters
// included); a function of that name, even a built-in one, is replaced.
struct FuncDef {
  std::vector<std::string> args;  // lower-case
  std::string body;
  std::string at;  // "file:line"
};
using FuncTable = std::map<std::string, FuncDef>;
// `name(args) body` as it follows `.func` (or `.param`): the name, lower-case, and the
// definition (`at` left empty); the error says what could not be read.
Result<std::pair<std::string, FuncDef>, std::string> parse_func_definition(std::string_view text);
// Does `text` start as a function definition, `name(`, rather than as `name = value`?
bool is_func_definition(std::string_view text);

// A subcircuit definition as read, for the analyses that look inside one.
struct SubcircuitText {
  std::string name;    // lower-case
  std::string header;  // the .subckt statement
  std::string at;
  std::vector<std::pair<std::string, std::string>> body;  // statements up to its .ends, with file:line
};

// Every .model statement a deck defines, as ngspice's model table holds them.
struct ModelDeck {
  std::vector<Bsim4ModelCard> cards;  // BSIM4 cards (level 14 or 54), definition order
  // Cards of other kinds or levels: name -> "<type> level <n> at file:line".
  std::map<std::string, std::string> other_models;
  ParamTable params;               // every global .param, evaluated
  std::vector<std::string> files;  // every file read, in the order first read
  // What random functions reach: every draw; the global parameters a draw changes; the
  // parameters of each model card (of any kind, by name) a draw changes; statements of a
  // model that could not be read but call a random function ("file:line").
  struct ModelDraw {
    std::string param;  // the card's parameter
    std::string expr;   // its expression
    int draw = -1;
  };
  std::vector<RandomDraw> draws;
  std::map<std::string, int> param_draws;
  std::map<std::string, std::string> param_texts;  // analysis only: each global .param's expression
  std::map<std::string, std::vector<ModelDraw>> model_draws;
  std::vector<std::string> unread_random;
  FuncTable funcs;  // analysis only: the functions defined outside subcircuits
  // Read for an analysis only: the top-level subcircuit definitions, and whether an
  // `.option scale` changes the instances' dimensions.
  std::vector<SubcircuitText> subcircuits;
  bool scaled = false;
};

struct ReadOptions {
  // Read for the random-draw analysis rather than for evaluation: `.option`, `.temp` and
  // conditional lines are passed over (every branch is read), values that cannot be known
  // are NaN instead of errors, unreadable statements are noted, subcircuits are kept.
  bool analysis = false;
  // In an analysis, the models or subcircuits the device is an instance of: only the cards
  // of their families (`name`, `name.<digits>`), and of every word of those subcircuits'
  // lines, inner ones included, are read; none: every card. A large kit is mostly cards of
  // other devices.
  std::vector<std::string> devices;
};

// Reads SPICE text (e.g. a netlist's model lines) as ngspice does. `origin` names the
// text in messages; relative paths of its .include/.lib statements are looked up in the
// current directory, then in `base_dir` (ngspice's order: the working directory, then the
// including file's directory); nested includes alike, relative to their own file.
Result<ModelDeck> read_model_deck(std::string_view text, std::string_view origin, const std::string& base_dir,
                                  ReadOptions options = {});
// A model file as `.include path` (no section) or `.lib path section` reads it.
Result<ModelDeck> read_model_file(const std::string& path,
                                  std::optional<std::string_view> section = std::nullopt);

// The card ngspice picks for an instance of model `name` with width `w` and length `l`
// (metres): a card of exactly that name; else, among cards `name.<digits>` that give all
// of lmin, lmax, wmin and wmax, the first in definition order with lmin <= l <= lmax and
// wmin <= w <= wmax, bounds matching within 1e-9 as ngspice compares them. The error
// names the model, W, L and the bins' ranges (or the other models when none is named so).
Result<const Bsim4ModelCard*, std::string> select_card(const ModelDeck& deck, std::string_view name, double w,
                                                       double l);
Result<const Bsim4ModelCard*, std::string> select_card(const std::vector<Bsim4ModelCard>& cards,
                                                       std::string_view name, double w, double l);

// The value of a SPICE expression as ngspice's parameter evaluator computes it:
//   ternary c ? a : b (lowest, right-associative), ||, &&, comparisons (== = != <> < > <= >=),
//   + -, * / % \ (\: truncated |x/y|), ^ and ** (left-associative, |x|^y as ngspice
//   computes a power outside HSPICE/LTspice compatibility), ! and a sign before a number;
//   a leading sign applies to the whole first additive term (-2**2 = -4); a sign after an
//   operator only before a number (2*-3), as ngspice accepts it.
// Numbers take ngspice's expression suffixes (t g k meg m u n p f; trailing letters
// ignored, so "3mil" is 3e-3 here as in ngspice's expressions). Functions: sqr sqrt sin
// cos tan exp ln log log10 abs pow pwr min max int nint sgn ceil floor sinh cosh tanh asin
// acos atan arctan asinh acosh atanh ternary_fcn, and the statistical agauss gauss aunif
// unif limit at their nominal value (limit only with a zero spread: ngspice never returns
// its nominal). Errors: unknown name or function, wrong argument count, division by zero,
// a non-finite result, a syntax error. `lookup` gives a parameter's value (lower-case
// name) or an error text.
using ParamLookup = std::function<Result<double, std::string>(const std::string&)>;
Result<double, std::string> eval_expression(std::string_view text, const ParamLookup& lookup);
Result<double, std::string> eval_expression(std::string_view text, const ParamTable& table);

// A value and the random draw that can change it (an index into the caller's list of
// draws; -1 when none can).
struct Traced {
  double value = 0.0;
  int draw = -1;
};
using TracedLookup = std::function<Result<Traced, std::string>(const std::string&)>;
// Told of each random call whose spread is not zero (function, call text, spread) and whose
// arguments no draw reaches; returns the index it gives that draw.
using DrawSink = std::function<int(std::string_view, std::string_view, double)>;
// An expression's nominal value (random functions at their nominal value) and the draw that
// can change it. A factor known to be exactly 0 stops a draw (`mc * agauss(...)` with
// mc = 0), as does a random function with a zero spread; a condition no draw reaches
// passes on only its chosen branch's draw. Only malformed text is an error: an unknown name
// or function, a division by zero and the like give NaN (unknown) and pass draws on. A call
// of a function of `funcs` is expanded, its body's draws told to `sink` with the call; one
// that cannot be evaluated (a wrong argument count, a malformed body, a function calling
// itself) may hide a draw and is told to `sink` as one of unknown (NaN) spread, named
// "function <name>".
Result<Traced, std::string> eval_traced(std::string_view text, const TracedLookup& lookup,
                                        const DrawSink& sink, const FuncTable* funcs = nullptr);
// Does `text` call agauss, gauss, aunif, unif or limit (any case)?
bool mentions_random_function(std::string_view text);

// A number as ngspice reads an unquoted value on a .model line: a decimal number followed
// by an optional scale suffix (t g k meg mil m u n p f) and any further letters ("1uF").
// Nothing when the text is not such a number.
std::optional<double> parse_spice_number(std::string_view text);

// Compatibility wrappers: the whole file, or one section of it, as `read_model_file`.
Result<std::vector<Bsim4ModelCard>> parse_lib_file(const std::string& path);
Result<std::vector<Bsim4ModelCard>> parse_lib_file_section(const std::string& path, std::string_view section);

struct SubcircuitDefaults {
  std::string subckt_name;
  std::string device_model;
  std::map<std::string, double> values;
  std::map<std::string, std::string> expressions;

  // Instance parameters of one device (c: finger count, d: scale divisor; l unused).
  ParamList compute_instance_params(double w, double l, double c, double d) const;
};

Result<std::optional<SubcircuitDefaults>> parse_subcircuit_defaults(const std::string& path,
                                                                    std::string_view subckt);
Result<std::optional<SubcircuitDefaults>> parse_subcircuit_defaults_section(const std::string& path,
                                                                            std::string_view subckt,
                                                                            std::string_view section);

// Building blocks.
// Statements with continuation lines joined and comments (*, $, ;) removed.
std::vector<std::string> join_continuation_lines(std::string_view text);
void collect_section_recursive(const std::vector<std::string>& lines, std::string_view section,
                               std::set<std::string>& visited, std::vector<std::string>& out);
std::optional<SubcircuitDefaults> extract_subcircuit_defaults_from_lines(
    const std::vector<std::string>& lines, std::string_view name);
// `name = value` pairs with constant values (subcircuit headers); others are skipped.
ParamList parse_key_value_pairs(std::string_view text, const ParamTable& table);
// `name = value` pairs as a .param or .model statement holds them: a value is '...', {...}
// (both without their quotes or braces in `value`) or a word; the error says what could
// not be read.
struct Assignment {
  std::string name;  // lower-case
  std::string value;
  bool quoted = false;
};
Result<std::vector<Assignment>, std::string> parse_assignments(std::string_view text);
// An expression's value, or nothing when it cannot be evaluated (see eval_expression).
std::optional<double> parse_value(std::string_view text, const ParamTable& table);

// Helpers shared with the callers.
// Whole file as UTF-8 text (invalid sequences replaced by U+FFFD), or the Io error.
Result<std::string> read_text_file(const std::string& path);

}  // namespace valko::bsim4
