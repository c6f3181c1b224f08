/*
 * Finds the random-function draws in a model deck that reach the characterised device, and refuses
 * a configuration whose table would hold one random device instead of the nominal one.
 * analyse_random reads the deck built from the configuration and, for each width and length, walks
 * the device's model cards or subcircuit through an Analysis. That Analysis evaluates parameters
 * with traced draws and records each reached target once per draw. analyse_random then follows
 * global parameters back from the draws to collect switch candidates whose value is 1.
 * check_nominal reruns the analysis with candidate switches set to 0, keeps a set that silences
 * every draw and builds the error's advice.
 */
#include "lut/nominal.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "base/format.hpp"
#include "base/text.hpp"
#include "lut/generate_ngspice.hpp"
#include "spice/library.hpp"

namespace valko::lut {

namespace {

using bsim4::ModelDeck;
using bsim4::RandomDraw;
using bsim4::Traced;

// Stands for what the analysis cannot know: a W or L not given, a value that could not be
// evaluated, or a draw's spread.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
// Subcircuits inside subcircuits: deeper than this is a loop or nothing a kit does.
constexpr int kMaxDepth = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A card of the family `want`: `want` itself or a bin `want.<digits>`.
bool family_member(const std::string& card, const std::string& want) {
  if (card == want) return true;
  // Matching is exact and case-sensitive: with want "nch", "nch" and "nch.12" belong, while
  // "nch.", "nch.1a" and "nchx.1" do not.
  if (card.size() < want.size() + 2 || card.compare(0, want.size(), want) != 0 || card[want.size()] != '.')
    return false;
  return std::all_of(card.begin() + static_cast<std::ptrdiff_t>(want.size() + 1), card.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Calls `f(name, called)` for each name in an expression, lower-case, with whether a '('
// follows it (a function call). A number's unit letters ("1.5n", "2meg") are not names.
template <class F>
void for_each_name(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A token starting with a digit is a number and swallows the letters and dots after it, so
    // "1.5n*w" yields only "w".
    if (!is_name_char(c) || (c >= '0' && c <= '9')) {
      if (c >= '0' && c <= '9')
        while (i < text.size() && (is_name_char(text[i]) || text[i] == '.')) i++;
      else
        i++;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_name_char(text[j])) j++;
    // White space may stand between a name and its '(', so "f (x)" still counts as a call.
    std::size_t k = j;
    while (k < text.size() && is_space(text[k])) k++;
    f(fmt::ascii_lower(text.substr(i, j - i)), k < text.size() && text[k] == '(');
    i = j;
  }
}

// The names an expression refers to (not the functions it calls), lower-case.
std::vector<std::string> names_in(std::string_view text) {
  std::vector<std::string> out;
  for_each_name(text, [&](std::string name, bool called) {
    if (!called) out.push_back(std::move(name));
  });
  return out;
}

// The names an expression refers to through the functions of `funcs` it calls (their
// bodies' names other than their arguments), followed into the functions those call.
std::vector<std::string> names_via_functions(std::string_view text, const bsim4::FuncTable& funcs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // A worklist of texts: each function body found is pushed back and scanned in turn for the
  // functions it calls.
  std::vector<std::string_view> todo{text};
  while (!todo.empty()) {
    std::string_view t = todo.back();
    todo.pop_back();
    for_each_name(t, [&](const std::string& name, bool called) {
      if (!called) return;
      auto f = funcs.find(name);
      // seen expands each function once, which also ends recursion between functions. For f(x) =
      // x*k + g(x) and g(y) = y*m, the text "f(a)" gives k and then m; x and y are dropped as
      // arguments, and a is left to names_in.
      if (f == funcs.end() || !seen.insert(f->first).second) return;
      todo.push_back(f->second.body);
      for (auto& n : names_in(f->second.body))
        if (std::find(f->second.args.begin(), f->second.args.end(), n) == f->second.args.end())
          out.push_back(std::move(n));
    });
  }
  return out;
}

// Where a scan stands in a statement: inside quotes, or how deep in braces. `outside` is
// true for a character that stands outside both (quotes and braces themselves are not).
struct Nesting {
  char quote = 0;
  int braces = 0;
  // A quote character opens quoting until the same character closes it, and braces count only
  // outside quotes. A stray '}' drives the count below zero, which still counts as outside.
  bool outside(char c) {
    if (quote) {
      if (c == quote) quote = 0;
      return false;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      return false;
    }
    if (c == '{') ++braces;
    if (c == '}') --braces;
    return c != '{' && c != '}' && braces <= 0;
  }
};

// The `name = value` part of a statement: from the name before its first '=' outside
// quotes and braces; `npos` when it has none.
std::size_t assignments_start(std::string_view s) {
  Nesting n;
  for (std::size_t i = 0; i < s.size(); i++) {
    // For "x1 a b sub w = 1u" this backs up over the spaces and then over "w", returning the index
    // of "w". An '=' inside '...' or {...} is skipped.
    if (n.outside(s[i]) && s[i] == '=') {
      std::size_t k = i;
      while (k > 0 && is_space(s[k - 1])) k--;
      while (k > 0 && !is_space(s[k - 1])) k--;
      return k;
    }
  }
  return std::string_view::npos;
}

// A subcircuit header's parameter defaults, after its nodes (and a `params:` keyword).
std::string_view header_assignments(std::string_view header) {
  std::size_t k = assignments_start(header);
  if (k == std::string_view::npos) return {};
  std::string_view rest = header.substr(k);
  // The word before '=' starts with the keyword only when the keyword is joined to the first name,
  // as in "params:w=1". With a space between them, k already lies past the keyword.
  if (fmt::ascii_lower(rest.substr(0, 7)) == "params:") rest.remove_prefix(7);
  return rest;
}

// The words of an instance line before its `name = value` part: split at white space, a
// '...' or {...} value kept whole.
std::vector<std::string> instance_words(std::string_view s) {
  std::size_t k = assignments_start(s);
  if (k != std::string_view::npos) s = s.substr(0, k);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) i++;
    if (i >= s.size()) break;
    std::size_t j = i;
    // A word ends at white space outside quotes and braces, so "{a + b}" stays one word.
    Nesting n;
    while (j < s.size() && !(n.outside(s[j]) && is_space(s[j]))) j++;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Where the draws of one configuration's device come from.
class Analysis {
 public:
  using Scope = std::map<std::string, Traced>;
  struct LocalModel {
    std::string name;
    std::vector<ModelDeck::ModelDraw> reached;
  };

  // Draws found during the analysis are appended after the deck's own, so a deck draw index still
  // names the same draw. Each unread statement becomes a draw of unknown spread, placed at the
  // text before its first ": ", or at the whole text when there is none.
  explicit Analysis(const ModelDeck& deck) : deck_(deck), draws_(deck.draws), funcs_(&deck.funcs) {
    for (const auto& s : deck.subcircuits) subcircuits_.emplace(s.name, &s);
    for (const auto& statement : deck.unread_random) {
      const int d =
          add_draw({"random function", statement, kUnknown, "", "a statement the reader could not read",
                    statement.substr(0, statement.find(": ")), statement});
      add("a statement of the model that could not be read", statement, d);
    }
  }

  std::vector<RandomReach> reach;

  // The card ngspice picks for `name` at W, L; every card of the family when W or L is
  // not known or `.option scale` changes them.
  void model(const std::string& name, double w, double l) {
    std::vector<std::string> names;
    // select_card is asked only for a definite W and L in an unscaled deck. Otherwise, or when it
    // finds no card, every family card with draws is reported.
    if (!deck_.scaled && std::isfinite(w) && std::isfinite(l))
      if (auto c = bsim4::select_card(deck_, name, w, l)) names.push_back((*c)->name);
    if (names.empty()) {
      const std::string want = fmt::ascii_lower(name);
      for (const auto& [card, _] : deck_.model_draws)
        if (family_member(card, want)) names.push_back(card);
    }
    // Only cards present in model_draws contribute. Each draw passes through add, so a card met
    // again at another W and L adds nothing new.
    for (const auto& n : names)
      if (auto it = deck_.model_draws.find(n); it != deck_.model_draws.end())
        for (const auto& m : it->second) add("model " + n + " parameter " + m.param, m.expr, m.draw);
  }

  // The subcircuit `name` instantiated with `args`: whatever its instances and models see.
  void subcircuit(const std::string& name, const Scope& args,
                  const std::vector<bsim4::SubcircuitText>& nested, int depth) {
    const bsim4::SubcircuitText* sub = nullptr;
    // Definitions local to the enclosing subcircuit come before the deck's, and the last of a
    // repeated name wins. Depth past kMaxDepth ends the descent.
    for (const auto& s : nested)
      if (s.name == name) sub = &s;
    if (!sub)
      if (auto it = subcircuits_.find(name); it != subcircuits_.end()) sub = it->second;
    if (!sub || depth > kMaxDepth) return;
    const std::string in = "subcircuit " + sub->name + " ";
    // The subcircuit's own functions, over those of where it stands, for the whole of it.
    bsim4::FuncTable local = *funcs_;
    for (const auto& [s, at] : sub->body) {
      const std::string kw = spice::dot_keyword(s);
      const std::string_view rest = std::string_view(s).substr(kw.size());
      if (kw != ".func" && !(kw == ".param" && bsim4::is_func_definition(rest))) continue;
      if (auto d = bsim4::parse_func_definition(rest)) {
        d->second.at = at;
        local.insert_or_assign(d->first, std::move(d->second));
      } else {
        unreadable(s, at, in);
      }
    }
    // funcs_ points at the local table for the rest of the body, so nested calls see it as their
    // outer scope. It is restored at the end of this call.
    const bsim4::FuncTable* outer = funcs_;
    funcs_ = &local;
    Scope scope;
    // As for global parameters, ngspice keeps a definition that calls a random function over
    // a later one that does not.
    std::set<std::string> drawing;
    // Defaults are evaluated with an empty scope, so a default can refer only to global
    // parameters, not to another default. The caller's arguments then override them.
    if (auto defaults = bsim4::parse_assignments(header_assignments(sub->header))) {
      for (const auto& a : *defaults) {
        scope[a.name] = value(a, {}, in + "default " + a.name + " = '" + a.value + "'", sub->at);
        if (bsim4::mentions_random_function(a.value)) drawing.insert(a.name);
      }
    } else if (bsim4::mentions_random_function(sub->header)) {
      add(in + "header", sub->header,
          add_draw({"random function", sub->header, kUnknown, "", "a header the reader could not read",
                    sub->at, sub->header}));
    }
    for (const auto& [k, v] : args) scope[k] = v;

    std::vector<bsim4::SubcircuitText> inner;
    std::vector<LocalModel> models;
    const auto& body = sub->body;
    for (std::size_t i = 0; i < body.size(); i++) {
      const std::string& s = body[i].first;
      const std::string& at = body[i].second;
      const std::string kw = spice::dot_keyword(s);
      const std::string_view rest = std::string_view(s).substr(kw.size());
      // A nested definition is only stored, up to its matching .ends, with levels counted for
      // deeper ones. It is analysed only when a later instance calls it, and the loop's increment
      // then steps past the .ends.
      if (kw == ".subckt") {
        bsim4::SubcircuitText def;
        auto w = spice::operand_words(rest);
        if (!w.empty()) def.name = fmt::ascii_lower(w[0]);
        def.header = s;
        def.at = at;
        int level = 1;
        while (++i < body.size()) {
          const std::string k = spice::dot_keyword(body[i].first);
          level += k == ".subckt" ? 1 : k == ".ends" ? -1 : 0;
          if (level == 0) break;
          def.body.push_back(body[i]);
        }
        inner.push_back(std::move(def));
      } else if (kw == ".func" || (kw == ".param" && bsim4::is_func_definition(rest))) {
        continue;  // read above
      } else if (kw == ".param") {
        auto a = bsim4::parse_assignments(rest);
        if (!a) {
          unreadable(s, at, in);
          continue;
        }
        // Each parameter is evaluated against the scope so far, so it sees defaults, arguments and
        // earlier parameters but not later ones.
        for (const auto& x : *a) {
          const bool random = bsim4::mentions_random_function(x.value);
          if (!random && drawing.count(x.name)) continue;
          if (random) drawing.insert(x.name);
          scope[x.name] = value(x, scope, in + "parameter " + x.name + " = '" + x.value + "'", at);
        }
      } else if (kw == ".model") {
        // Models and nested subcircuits are collected as the body is read, so an instance sees
        // only those defined before it.
        local_model(rest, s, at, in, scope, models);
      } else if (kw.empty() && !s.empty()) {
        instance(s, at, in, scope, models, inner, depth);
      }
    }
    funcs_ = outer;
  }

  std::vector<RandomReach> take() { return std::move(reach); }
  const std::vector<RandomDraw>& draws() const { return draws_; }

 private:
  const ModelDeck& deck_;
  std::vector<RandomDraw> draws_;
  std::map<std::string, const bsim4::SubcircuitText*> subcircuits_;
  std::set<std::pair<std::string, std::string>> seen_;
  const bsim4::FuncTable* funcs_;  // the functions where the analysis stands

  int add_draw(RandomDraw d) {
    draws_.push_back(std::move(d));
    return static_cast<int>(draws_.size()) - 1;
  }

  // Each target once per call site (a subcircuit's draws are met once per W and L).
  void add(std::string target, std::string expr, int draw) {
    if (draw < 0) return;
    const RandomDraw& d = draws_[static_cast<std::size_t>(draw)];
    // A draw is identified by its place plus its call text; a negative index means no draw and is
    // ignored.
    if (!seen_.insert({target, d.at + "\n" + d.call}).second) return;
    reach.push_back({std::move(target), std::move(expr), d});
  }

  void unreadable(const std::string& s, const std::string& at, const std::string& in) {
    if (!bsim4::mentions_random_function(s)) return;
    add(in + "statement that could not be read", s,
        add_draw({"random function", s, kUnknown, "", "a statement the reader could not read", at, s}));
  }

  // A name in `scope`, else a global parameter.
  Result<Traced, std::string> lookup(const Scope& scope, const std::string& name) const {
    // A global parameter carries its deck draw index, or -1 when no draw reaches it. An unknown
    // name is an error for the evaluator.
    if (auto it = scope.find(name); it != scope.end()) return it->second;
    if (auto it = deck_.params.find(name); it != deck_.params.end()) {
      auto d = deck_.param_draws.find(name);
      return Traced{it->second, d == deck_.param_draws.end() ? -1 : d->second};
    }
    return err("unknown parameter '" + name + "'");
  }

  Traced expression(std::string_view text, const Scope& scope, const std::string& where,
                    const std::string& at) {
    // The sink records every random call met during evaluation as its own draw with its spread,
    // and returns that draw's index to the evaluator.
    bsim4::TracedLookup lk = [&](const std::string& n) { return lookup(scope, n); };
    bsim4::DrawSink sink = [&](std::string_view fn, std::string_view call, double spread) {
      return add_draw({std::string(fn), std::string(call), spread, "", where, at, std::string(text)});
    };
    auto v = bsim4::eval_traced(text, lk, sink, funcs_);
    if (v) return *v;
    // When evaluation fails, an expression that mentions a random function is recorded as one draw
    // of unknown spread; any other expression becomes unknown with no draw.
    if (!bsim4::mentions_random_function(text)) return {kUnknown, -1};
    return {kUnknown,
            add_draw({"random function", std::string(text), kUnknown, "", where, at, std::string(text)})};
  }

  Traced value(const bsim4::Assignment& a, const Scope& scope, const std::string& where,
               const std::string& at) {
    if (!a.quoted)
      if (auto v = bsim4::parse_spice_number(a.value)) return {*v, -1};
    return expression(a.value, scope, where, at);
  }

  void local_model(std::string_view rest, const std::string& s, const std::string& at, const std::string& in,
                   const Scope& scope, std::vector<LocalModel>& models) {
    auto w = spice::operand_words(rest);
    if (w.size() < 2) return;
    LocalModel m{fmt::ascii_lower(w[0]), {}};
    // w[0] is the model's name and w[1] its type. The parameters follow the type, taken from
    // inside a pair of parentheses only when '(' comes first, up to the last ')'.
    std::string_view body = rest.substr(rest.find(w[1]) + w[1].size());
    std::size_t open = body.find('(');
    if (open != std::string_view::npos && spice::trim(body.substr(0, open)).empty()) {
      body.remove_prefix(open + 1);
      if (std::size_t close = body.rfind(')'); close != std::string_view::npos) body = body.substr(0, close);
    }
    auto a = bsim4::parse_assignments(body);
    if (!a) {
      unreadable(s, at, in);
      return;
    }
    for (const auto& x : *a) {
      Traced v =
          value(x, scope, in + "model " + m.name + " parameter " + x.name + " = '" + x.value + "'", at);
      // Only parameters a draw reaches are kept, for local_model_reach to report at each instance
      // that uses the model.
      if (v.draw >= 0) m.reached.push_back({x.name, x.value, v.draw});
    }
    models.push_back(std::move(m));
  }

  // Every model of that name or family: the subcircuit's own first, else the deck's.
  bool local_model_reach(const std::string& name, const std::string& in,
                         const std::vector<LocalModel>& models) {
    bool found = false;
    // Returns whether any local model matched, so the caller falls back to the deck's cards only
    // when none did.
    for (const auto& m : models)
      if (family_member(m.name, name)) {
        found = true;
        for (const auto& r : m.reached) add(in + "model " + m.name + " parameter " + r.param, r.expr, r.draw);
      }
    return found;
  }

  void instance(const std::string& s, const std::string& at, const std::string& in, const Scope& scope,
                const std::vector<LocalModel>& models, const std::vector<bsim4::SubcircuitText>& inner,
                int depth) {
    auto words = instance_words(s);
    if (words.empty()) return;
    const std::string name = fmt::ascii_lower(words[0]);
    // The first letter of the name is the SPICE element kind: m for a MOSFET, x for a subcircuit
    // call.
    const char kind = name[0];
    const std::string target = in + "instance " + name;
    Scope given;
    std::size_t k = assignments_start(s);
    if (k != std::string_view::npos) {
      std::string_view text = std::string_view(s).substr(k);
      if (fmt::ascii_lower(text.substr(0, 7)) == "params:") text.remove_prefix(7);
      auto a = bsim4::parse_assignments(text);
      if (!a) {
        unreadable(s, at, in);
      } else {
        // Every assignment is reported if a draw reaches it. It is also kept in given, which
        // becomes the arguments of a subcircuit call or, through w and l, a MOSFET's card choice.
        for (const auto& x : *a) {
          Traced v = value(x, scope, target + " parameter " + x.name + " = '" + x.value + "'", at);
          add(target + " parameter " + x.name, x.value, v.draw);
          given[x.name] = v;
        }
      }
    }
    std::string model_word;
    // For a MOSFET the model is the sixth word, after the name and four nodes, as in "m1 d g s b
    // nch", or else the last word. For a subcircuit call it is the last word, skipping a trailing
    // "params:".
    if (kind == 'm' && words.size() >= 2)
      model_word = fmt::ascii_lower(words.size() >= 6 ? words[5] : words.back());
    if (kind == 'x') {
      std::size_t last = words.size() - 1;
      if (last > 0 && fmt::ascii_lower(words[last]) == "params:") last--;
      if (last > 0) model_word = fmt::ascii_lower(words[last]);
    }
    // Values and names among the words: a quoted or braced expression, a parameter a draw
    // reaches, a model card.
    for (std::size_t i = 1; i < words.size(); i++) {
      const std::string& w = words[i];
      const std::string lw = fmt::ascii_lower(w);
      if (lw == model_word) continue;
      const bool quoted =
          w.size() >= 2 && ((w.front() == '\'' && w.back() == '\'') || (w.front() == '{' && w.back() == '}'));
      if (quoted) {
        Traced v = expression(std::string_view(w).substr(1, w.size() - 2), scope, target + " value " + w, at);
        add(target + " value", w, v.draw);
      } else if (auto v = lookup(scope, lw); v && v->draw >= 0) {
        add(target + " value", w, v->draw);
      } else if (!local_model_reach(lw, in, models)) {
        // A word that is neither an expression nor a parameter with a draw may name a model. Its
        // local models, or else every card of that family in the deck, are checked.
        model(lw, kUnknown, kUnknown);
      }
    }
    if (model_word.empty()) return;
    // A subcircuit call descends with the given parameters as arguments and the nested definitions
    // seen so far. A MOSFET's card uses its own w and l when given and NaN otherwise, which
    // reports every card of the family.
    if (kind == 'x') {
      subcircuit(model_word, given, inner, depth + 1);
    } else if (!local_model_reach(model_word, in, models)) {
      auto dim = [&](const char* p) {
        auto it = given.find(p);
        return it == given.end() ? kUnknown : it->second.value;
      };
      model(model_word, dim("w"), dim("l"));
    }
  }
};

LutConfig with_params(LutConfig cfg, const std::vector<std::string>& names, double value) {
  for (const auto& n : names) {
    auto it = std::find_if(cfg.params.begin(), cfg.params.end(), [&](const auto& p) { return p.first == n; });
    if (it != cfg.params.end())
      it->second = value;
    else
      cfg.params.emplace_back(n, value);
  }
  // Pairs sort by name first, keeping cfg.params in ascending order; an existing name is updated
  // in place rather than appended.
  std::sort(cfg.params.begin(), cfg.params.end());
  return cfg;
}

// `{'a': 0, 'b': 1}`, as a Python caller writes it.
std::string params_text(const std::vector<std::pair<std::string, double>>& params) {
  std::string out = "{";
  for (std::size_t i = 0; i < params.size(); i++)
    out += (i ? ", '" : "'") + params[i].first + "': " + fmt::shortest(params[i].second);
  return out + "}";
}

std::string spread_text(double s) { return std::isnan(s) ? "not known" : fmt::exp(s, 2); }

}  // namespace

RandomAnalysis analyse_random(const LutConfig& cfg) {
  RandomAnalysis out;
  std::error_code ec;
  // The deck is read for the configured model and, when set, the named subcircuit, relative to the
  // working directory. That directory is an empty path if it cannot be found.
  bsim4::ReadOptions options{.analysis = true, .devices = {cfg.model_name}};
  if (cfg.subcircuit_name) options.devices.push_back(*cfg.subcircuit_name);
  auto deck = bsim4::read_model_deck(build_model_card(cfg), "model_card",
                                     std::filesystem::current_path(ec).string(), options);
  // A deck that cannot be read leaves the analysis unchecked with the reader's message, and
  // nothing else is filled.
  if (!deck) {
    out.unchecked = deck.error().display();
    return out;
  }
  Analysis a(*deck);
  // With subcircuit set, model_name names a subcircuit called with W and L under the configured
  // parameter names. Otherwise the card is chosen directly for each W and L.
  const bool plain = !cfg.subcircuit;
  for (double w : cfg.widths)
    for (double l : cfg.lengths) {
      // The native path's wrapper gives the card named model_name its instance parameters.
      if (plain) a.model(cfg.model_name, w, l);
      Analysis::Scope args{{fmt::ascii_lower(cfg.width_param), {w, -1}},
                           {fmt::ascii_lower(cfg.length_param), {l, -1}}};
      if (cfg.subcircuit) a.subcircuit(fmt::ascii_lower(cfg.model_name), args, {}, 0);
      if (cfg.subcircuit_name) a.subcircuit(fmt::ascii_lower(*cfg.subcircuit_name), args, {}, 0);
    }
  out.reach = a.take();
  // Switch candidates: the untouched parameters that are 1 on the way from a draw to the
  // device, through the global parameters a draw changes.
  std::set<std::string> visited, switches;
  std::vector<std::string> todo;
  // Names start from each reach's own expression and its draw's text, both directly and through
  // the functions they call.
  for (const auto& r : out.reach)
    for (const auto* text : {&r.expr, &r.draw.expr}) {
      for (auto& n : names_in(*text)) todo.push_back(std::move(n));
      for (auto& n : names_via_functions(*text, deck->funcs)) todo.push_back(std::move(n));
    }
  while (!todo.empty()) {
    std::string n = std::move(todo.back());
    todo.pop_back();
    if (!visited.insert(n).second) continue;
    auto value = deck->params.find(n);
    if (value == deck->params.end()) continue;
    // A global parameter with a draw lies further along the way, so its defining text is followed
    // in turn. A parameter without a draw whose value is exactly 1 becomes a candidate, and names
    // that are not global parameters end the path.
    if (deck->param_draws.count(n)) {
      if (auto t = deck->param_texts.find(n); t != deck->param_texts.end()) {
        for (auto& m : names_in(t->second)) todo.push_back(std::move(m));
        for (auto& m : names_via_functions(t->second, deck->funcs)) todo.push_back(std::move(m));
      }
    } else if (value->second == 1.0) {
      switches.insert(n);
    }
  }
  out.switches.assign(switches.begin(), switches.end());
  // (A value that could not be evaluated has no nominal value to give.)
  for (const auto& r : out.reach)
    if (!r.draw.param.empty())
      if (auto v = deck->params.find(r.draw.param); v != deck->params.end() && std::isfinite(v->second))
        out.nominal.emplace_back(r.draw.param, v->second);
  // Sorting pairs by name first and removing adjacent equal pairs leaves each (name, value) once.
  std::sort(out.nominal.begin(), out.nominal.end());
  out.nominal.erase(std::unique(out.nominal.begin(), out.nominal.end()), out.nominal.end());
  return out;
}

Status<> check_nominal(const LutConfig& cfg, const LogSink& log) {
  RandomAnalysis a = analyse_random(cfg);
  if (a.unchecked) {
    emit(log, LogLevel::Warning, "  could not check the model for random parameters: " + *a.unchecked);
    return Unit{};
  }
  if (a.reach.empty()) return Unit{};

  // The switches that turn every draw off together, each of them needed.
  auto nominal_under = [&](const LutConfig& c) {
    RandomAnalysis b = analyse_random(c);
    return !b.unchecked && b.reach.empty();
  };
  auto nominal_with = [&](const std::vector<std::string>& names) {
    return nominal_under(with_params(cfg, names, 0.0));
  };
  std::vector<std::string> chosen;
  // The pruning is greedy and runs once in switch order. With switches a and b where either alone
  // suffices, dropping a leaves {b}, and b stays because fewer may not be empty. Switches are
  // suggested only if all of them together turn every draw off.
  if (!a.switches.empty() && nominal_with(a.switches)) {
    chosen = a.switches;
    for (const auto& s : a.switches) {
      std::vector<std::string> fewer;
      for (const auto& c : chosen)
        if (c != s) fewer.push_back(c);
      if (!fewer.empty() && nominal_with(fewer)) chosen = std::move(fewer);
    }
  }

  // Each draw once, with the first thing it reaches.
  std::string m =
      "the model draws random values, so the table would hold one random device instead of the nominal "
      "one: ";
  std::vector<std::pair<std::string, std::string>> listed;  // (draw's place, call)
  std::size_t more = 0;
  // listed keys each draw by place and call; the first three distinct draws are described, and
  // later ones are only counted.
  for (const auto& r : a.reach) {
    std::pair<std::string, std::string> key{r.draw.at, r.draw.call};
    if (std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
    listed.push_back(key);
    if (listed.size() > 3) {
      more++;
      continue;
    }
    // others counts the further targets the same draw reaches, itself excluded.
    const auto others = std::count_if(a.reach.begin(), a.reach.end(),
                                      [&](const RandomReach& o) {
                                        return o.draw.at == r.draw.at && o.draw.call == r.draw.call;
                                      }) -
                        1;
    m += (listed.size() > 1 ? "; " : "") + r.draw.call + " (spread " + spread_text(r.draw.spread) + ") in " +
         r.draw.where + " (" + r.draw.at + ") reaches " + r.target +
         (others ? " and " + std::to_string(others) + (others == 1 ? " other value" : " other values") : "");
  }
  if (more) m += "; and " + std::to_string(more) + " more draws";
  std::vector<std::pair<std::string, double>> fix;
  if (!chosen.empty()) {
    for (const auto& c : chosen) fix.emplace_back(c, 0.0);
    m += ". Switch the kit's statistics off for nominal values: LutConfig(params=" + params_text(fix) + ")";
  } else {
    // global holds when every reach's draw belongs to a global parameter with a nominal value.
    // Only then, and only if pinning them all to those values leaves no draw, are the values
    // suggested.
    bool global = std::all_of(a.reach.begin(), a.reach.end(), [&](const RandomReach& r) {
      return std::any_of(a.nominal.begin(), a.nominal.end(),
                         [&](const auto& n) { return n.first == r.draw.param; });
    });
    LutConfig pinned = cfg;
    for (const auto& [name, value] : a.nominal) pinned = with_params(std::move(pinned), {name}, value);
    if (global && !a.nominal.empty() && nominal_under(pinned))
      m += ". No switch of the kit turns them off; give the parameters their nominal values: "
           "LutConfig(params=" +
           params_text(a.nominal) + ")";
    else
      m += ". Set the kit's statistical switch off for nominal values in LutConfig(params={...})";
  }
  return err(Error(ErrorCode::Bsim4Model, std::move(m)));
}

}  // namespace valko::lut
