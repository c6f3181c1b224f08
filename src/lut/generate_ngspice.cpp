/*
 * Builds the ngspice netlists and interactive command lists that sweep one MOSFET over Vds × Vgs
 * at each Vbs, and reads the resulting vectors back into matrices. build_netlist's own .dc runs
 * the first Vgs chunk at the first Vbs. build_multi_vbs_commands or build_all_chunks_commands then
 * add alter/dc pairs, each creating the next dcN plot. build_return_vectors(_all) name the vectors
 * to fetch with matching dcN. prefixes, and extract_all_vbs / extract_all_chunks_vbs parse them,
 * so the three must agree on plot order. Helpers also make model-card include paths absolute and
 * pick warnings and device names out of the ngspice log.
 */
#include "lut/generate_ngspice.hpp"

#include <cctype>
#include <limits>

#include "base/format.hpp"
#include "base/text.hpp"
#include "spice/library.hpp"

namespace valko::lut {

namespace {

using fmt::exp;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A source between the device terminal `node` and the source node. For a PMOS it is
// connected the other way round, so that a positive value biases the device in magnitudes.
std::string bias_source(const LutConfig& cfg, const char* name, const char* node, const std::string& value) {
  std::string n(node);
  // Pads the node name to five columns ("gate" and "bulk" gain a space) so the source lines line
  // up in the netlist.
  n.resize(std::max<std::size_t>(n.size(), 5), ' ');
  // For a PMOS the + node is the source, so the device terminal sits `value` volts below the
  // source and the axes stay positive magnitudes.
  if (cfg.device_type == DeviceType::Pmos) return std::string(name) + " source " + n + " dc " + value + "\n";
  return std::string(name) + " " + n + " source dc " + value + "\n";
}

// Vgs is always written as 0 because every sweep here drives it; Vds gets whatever the caller
// passes (0 when swept, a fixed mid-range value in the probe netlist); only Vbs carries its real
// bias.
std::string bias_sources(const LutConfig& cfg, const std::string& vds, double vbs) {
  return bias_source(cfg, "Vds", "drain", vds) + bias_source(cfg, "Vgs", "gate", "0") +
         bias_source(cfg, "Vbs", "bulk", exp(vbs, 3)) + "Vs  source 0    dc 0\n";
}

std::string derivative_vector(std::string_view device, const char* name) {
  return "@" + std::string(device) + "[" + name + "]";
}

// Newline is deliberately absent: the card is split into lines before this is used.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// One line of a model card with its include file name made absolute.
std::string absolute_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_space(line[j])) ++j;
  // Example: "  .INCLUDE models.sp" gives the word ".include", which passes the prefix test below;
  // ".lib" must match exactly.
  const std::string word = fmt::ascii_lower(line.substr(i, j - i));
  // ngspice takes any directive beginning ".inc" as an include.
  const bool include = word.rfind(".inc", 0) == 0, lib = word == ".lib";
  if (!include && !lib) return std::string(line);
  std::size_t k = j;
  while (k < line.size() && is_space(line[k])) ++k;
  // A directive with no operand is kept unchanged.
  if (k == line.size()) return std::string(line);
  auto operand = spice::file_operand(line.substr(k));
  if (!operand) return std::string(line);
  std::string name(operand->name);
  char quote = operand->quote;
  // file_operand's end offset is relative to the text it was given, so k is added to make it an
  // index into the whole line.
  const std::size_t end = k + operand->end;
  if (lib) {  // ".lib name" alone opens a section
    std::size_t r = end;
    while (r < line.size() && is_space(line[r])) ++r;
    // Nothing after the name means a section opener, not a file reference, so it is kept
    // unchanged.
    if (r == line.size()) return std::string(line);
  }
  // Empty names and names already starting at / or ~ are kept as written.
  if (name.empty() || name[0] == '/' || name[0] == '~') return std::string(line);
  std::string abs = resolve_path(name);
  // An unquoted name that resolves to a path with white space gets double quotes; an existing
  // quote character is reused as it was.
  if (!quote && abs.find_first_of(" \t") != std::string::npos) quote = '"';
  std::string q = quote ? std::string(1, quote) : std::string();
  // Splices the leading directive and spacing, the (quoted) absolute path, and whatever followed
  // the operand, such as a .lib section name.
  return std::string(line.substr(0, k)) + q + abs + q + std::string(line.substr(end));
}

// A path for a .lib or .include line: quoted when it holds white space.
std::string path_word(const std::string& p) {
  return p.find_first_of(" \t") == std::string::npos ? p : "\"" + p + "\"";
}

// A subcircuit instance takes length before width, a plain M device width before length; nodes are
// always drain gate source bulk, and W and L are written with three digits.
std::string device_line(const LutConfig& cfg, double w, double l) {
  std::string extra;
  // Every digit, so that ngspice's device is the one the table describes.
  for (const auto& [name, value] : cfg.instance_params) extra += " " + name + "=" + fmt::shortest(value);
  if (cfg.subcircuit)
    return "X1 drain gate source bulk " + cfg.model_name + " " + cfg.length_param + "=" + exp(l, 3) + " " +
           cfg.width_param + "=" + exp(w, 3) + extra;
  return "M1 drain gate source bulk " + cfg.model_name + " " + cfg.width_param + "=" + exp(w, 3) + " " +
         cfg.length_param + "=" + exp(l, 3) + extra;
}

// After the model lines, so that it wins over an option of the kit's: without it every
// junction carries gmin (1e-12 S) in parallel, which at Vgs = 0 can be most of the drain
// current. Without that shunt the terminal current there is sub-pA, below the default
// current tolerance (abstol, 1e-12 A), at which ngspice's Newton loop would stop short
// of it (measured: 2.4e-13 A where the converged current is 1.03e-12 A).
constexpr const char* kGminLine = ".options gmin=0 abstol=1e-18\n";

// `names` spells the two sources: "Vds"/"Vgs" in the netlist's .dc line.
std::string dc_args(const SweepRange& vds, const SweepRange& vgs, const char* vds_name = "Vds",
                    const char* vgs_name = "Vgs") {
  // The first source of a .dc is the inner loop, so Vds varies fastest and vectors come out
  // ordered [vgs][vds], which to_matrix relies on.
  return std::string(vds_name) + " " + exp(vds.start, 6) + " " + exp(vds.stop, 6) + " " + exp(vds.step, 6) +
         " " + vgs_name + " " + exp(vgs.start, 6) + " " + exp(vgs.stop, 6) + " " + exp(vgs.step, 6);
}

void push_vbs_pair(std::vector<std::string>& out, const LutConfig& cfg, const SweepRange& vgs, double vbs) {
  // Changes Vbs's dc value in place; the following dc command then reruns the whole Vds × Vgs
  // sweep as a new plot.
  out.push_back(" alter @Vbs[dc] = " + exp(vbs, 6));
  // ngspice's interactive dc command looks sources up by their lower-cased device names
  // (a capitalised "Vds" is "not in the circuit"), unlike the netlist's .dc card.
  out.push_back("dc " + dc_args(cfg.vds, vgs, "vds", "vgs"));
}

// Example: k = 3 gives "dc3.", the third DC plot, counting from 1 in the order the sweeps ran.
std::string plot_prefix(std::size_t k) { return "dc" + std::to_string(k) + "."; }

// Order per plot: the Vds branch current, then id, gm and gds when derivatives are wanted, then
// each masked quantity among the first kNgspiceOps.
void push_plot_vectors(std::vector<std::string>& out, const std::string& prefix, std::string_view device,
                       const OpMask& mask, bool derivs) {
  out.push_back(prefix + "vds#branch");
  if (derivs) {
    out.push_back(prefix + derivative_vector(device, "id"));
    out.push_back(prefix + derivative_vector(device, "gm"));
    out.push_back(prefix + derivative_vector(device, "gds"));
  }
  for (std::size_t k = 0; k < kNgspiceOps; ++k)
    if (mask[k])
      out.push_back(prefix + "@" + std::string(device) + "[" + std::string(OP_PARAM_NAMES[k]) + "]");
}

// Lists the vector names a response held, for the not-found error message.
std::string quoted_list(const std::vector<VectorData>& vectors) {
  std::string out = "[";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i) out += ", ";
    out += fmt::debug_quote(vectors[i].name);
  }
  return out + "]";
}

}  // namespace

// Chunk indices are inclusive; e.g. Vgs start 0, step 0.1, chunk (5, 9) gives a sweep from 0.5 to
// 0.9 in steps of 0.1.
SweepRange chunk_range(const LutConfig& cfg, Chunk chunk) {
  const auto& g = cfg.vgs;
  return {static_cast<double>(chunk.first) * g.step + g.start,
          static_cast<double>(chunk.second) * g.step + g.start, g.step};
}

std::optional<std::string> check_pmos_magnitudes(const LutConfig& cfg) {
  if (cfg.device_type != DeviceType::Pmos) return std::nullopt;
  // Only the Vgs and Vds ends are checked here; Vbs is not.
  for (double v : {cfg.vgs.start, cfg.vgs.stop, cfg.vds.start, cfg.vds.stop})
    if (v < 0) return std::string(kPmosMagnitudesMessage);
  return std::nullopt;
}

std::optional<std::string> check_vds_forward(const LutConfig& cfg) {
  // Applies to either polarity, since PMOS axes are magnitudes too.
  if (cfg.vds.start < 0 || cfg.vds.stop < 0) return std::string(kNegativeVdsMessage);
  return std::nullopt;
}

std::string absolute_model_paths(std::string_view card) {
  std::string out;
  std::size_t start = 0;
  // The <= lets a trailing newline yield a final empty line, so "a\n" comes back as "a\n" and an
  // empty card as "".
  while (start <= card.size()) {
    std::size_t nl = card.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? card.size() : nl;
    out += absolute_line(card.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Takes the configuration by value and returns it with the model file, the extra .lib files and
// the card's own include lines resolved.
LutConfig with_absolute_paths(LutConfig cfg) {
  if (cfg.model_file) cfg.model_file = resolve_path(*cfg.model_file);
  for (auto& inc : cfg.model_includes) inc.first = resolve_path(inc.first);
  cfg.model_card = absolute_model_paths(cfg.model_card);
  return cfg;
}

std::string build_model_card(const LutConfig& cfg) {
  std::string card;
  // With a model file, any inline card text comes first, then the file as .lib with its section or
  // as a plain .include.
  if (cfg.model_file) {
    std::string p = path_word(resolve_path(*cfg.model_file));
    if (!cfg.model_card.empty()) card = cfg.model_card + "\n";
    card += cfg.model_section ? ".lib " + p + " " + *cfg.model_section : ".include " + p;
  } else if (!cfg.model_card.empty()) {
    card = cfg.model_card;
  } else if (cfg.device_type == DeviceType::Pmos) {
    card =
        ".model pch pmos level=3 tox=10n vth0=-0.7 kp=40u gamma=0.6 phi=0.6 lambda=0.015 +nsub=1e17 "
        "nss=0 nfs=1e11 xj=0.2u ld=0.05u delta=0 theta=0.1 eta=0 kappa=0.2";
  } else {
    card =
        ".model nch nmos level=3 tox=10n vth0=0.7 kp=80u gamma=0.5 phi=0.6 lambda=0.01 +nsub=1e17 "
        "nss=0 nfs=1e11 xj=0.2u ld=0.05u delta=0 theta=0.1 eta=0 kappa=0.2";
  }
  // Extra .lib files follow the main model, each with its section.
  for (const auto& [path, section] : cfg.model_includes)
    card += "\n.lib " + path_word(resolve_path(path)) + " " + section;
  // Last, in a form that wins: ngspice takes a parameter's last definition, wherever the
  // kit uses it, except that a definition calling a random function outlasts every one that
  // does not (a kit's `dv = agauss(...)` over a later `dv = 0`). A zero-spread call is one
  // of those and gives the value exactly.
  for (const auto& [name, value] : cfg.params)
    card += "\n.param " + name + "=aunif(" + fmt::shortest(value) + ", 0)";
  return card;
}

std::string build_netlist(const LutConfig& cfg, Chunk chunk, const OpMask& mask, std::string_view device,
                          double w, double l, double vbs, bool derivs) {
  // Layout: title, model card, optional .temp, the gmin/abstol override after the model, device,
  // bias sources with Vbs at `vbs`, saves, then the .dc over this chunk's Vgs range.
  std::string type(device_type_text(cfg.device_type));
  std::string s;
  s += type + " characterisation " + cfg.width_param + "=" + exp(w, 3) + " " + cfg.length_param + "=" +
       exp(l, 3) + "\n";
  s += "\n* model\n";
  s += build_model_card(cfg) + "\n";
  if (cfg.temp) s += ".temp " + exp(*cfg.temp, 6) + "\n";
  s += kGminLine;
  s += "\n* test bench\n";
  s += device_line(cfg, w, l) + "\n";
  s += bias_sources(cfg, "0", vbs);
  s += "\n* operating-point parameters\n";
  bool any = derivs;
  // Only mask entries below kNgspiceOps name ngspice quantities; later ones are not saved here.
  for (std::size_t k = 0; k < kNgspiceOps; ++k) any = any || mask[k];
  if (any) {
    // The branch current is saved whenever anything is saved, since extraction always needs it to
    // count points.
    s += ".save vds#branch\n";
    if (derivs)
      s += ".save " + derivative_vector(device, "id") + " " + derivative_vector(device, "gm") + " " +
           derivative_vector(device, "gds") + "\n";
    for (std::size_t k = 0; k < kNgspiceOps; ++k)
      if (mask[k]) s += ".save @" + std::string(device) + "[" + std::string(OP_PARAM_NAMES[k]) + "]\n";
  }
  s += "\n* sweep\n";
  s += ".dc " + dc_args(cfg.vds, chunk_range(cfg, chunk)) + "\n";
  s += "\n.end";
  return s;
}

std::string build_probe_netlist(const LutConfig& cfg, std::string_view op_name, std::string_view device) {
  // Single-quantity form of the probe netlist below.
  return build_probe_netlist(cfg, std::vector<std::string>{std::string(op_name)}, device);
}

// Builds a short run that saves just the named @device quantities: three Vgs points (start to
// start + 2·step) at mid-range Vds, using the first width, the middle length and the first Vbs.
std::string build_probe_netlist(const LutConfig& cfg, const std::vector<std::string>& quantities,
                                std::string_view device) {
  std::string names, saves;
  for (const auto& q : quantities) {
    names += (names.empty() ? "" : " ") + q;
    saves += " @" + std::string(device) + "[" + q + "]";
  }
  // Defaults of 10 µm, 500 nm and 0 V apply when the lists are empty; the middle length of five is
  // index 2.
  double w = cfg.widths.empty() ? 1e-5 : cfg.widths.front();
  double l = cfg.lengths.empty() ? 500e-9 : cfg.lengths[cfg.lengths.size() / 2];
  double vbs = cfg.vbs_values.empty() ? 0.0 : cfg.vbs_values.front();
  const auto& g = cfg.vgs;
  std::string s;
  s += std::string(device_type_text(cfg.device_type)) + " probe (" + names + ")\n";
  s += "\n" + build_model_card(cfg) + "\n" + kGminLine + "\n";
  s += device_line(cfg, w, l) + "\n";
  s += bias_sources(cfg, exp((cfg.vds.start + cfg.vds.stop) * 0.5, 3), vbs) + "\n";
  s += ".save vds#branch" + saves + "\n\n";
  s += ".dc Vgs " + exp(g.start, 6) + " " + exp(g.start + g.step * 2, 6) + " " + exp(g.step, 6) + "\n\n";
  s += ".end";
  return s;
}

std::vector<std::string> build_multi_vbs_commands(const LutConfig& cfg, Chunk chunk) {
  // "run" executes the netlist's own .dc, which must have been built at vbs_values[0]; each
  // further Vbs adds an alter/dc pair, so three values give plots dc1 to dc3.
  std::vector<std::string> out{"run"};
  SweepRange vgs = chunk_range(cfg, chunk);
  for (std::size_t v = 1; v < cfg.vbs_values.size(); ++v) push_vbs_pair(out, cfg, vgs, cfg.vbs_values[v]);
  return out;
}

// Example with two chunks and three Vbs values: run gives dc1 (chunk 0, Vbs 0), then dc2 and dc3
// finish chunk 0 and dc4 to dc6 cover chunk 1, i.e. plot c·n_vbs + v + 1.
std::vector<std::string> build_all_chunks_commands(const LutConfig& cfg, const std::vector<Chunk>& chunks) {
  std::vector<std::string> out{"run"};
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    SweepRange vgs = chunk_range(cfg, chunks[c]);
    // The netlist's own .dc already ran chunk 0 at the first Vbs.
    for (std::size_t v = (c == 0 ? 1 : 0); v < cfg.vbs_values.size(); ++v)
      push_vbs_pair(out, cfg, vgs, cfg.vbs_values[v]);
  }
  return out;
}

// With a single Vbs there is only one plot, so names are unprefixed; the final unprefixed name is
// the current plot's branch vector.
std::vector<std::string> build_return_vectors(std::size_t n_vbs, std::string_view device, const OpMask& mask,
                                              bool derivs) {
  std::vector<std::string> out;
  for (std::size_t v = 0; v < n_vbs; ++v)
    push_plot_vectors(out, n_vbs == 1 ? "" : plot_prefix(v + 1), device, mask, derivs);
  out.push_back("vds#branch");
  return out;
}

std::vector<std::string> build_return_vectors_all(std::size_t n_chunks, std::size_t n_vbs,
                                                  std::string_view device, const OpMask& mask, bool derivs) {
  std::vector<std::string> out;
  std::size_t plots = n_chunks * n_vbs;
  for (std::size_t k = 1; k <= plots; ++k)
    push_plot_vectors(out, plots < 2 ? "" : plot_prefix(k), device, mask, derivs);
  out.push_back("vds#branch");
  return out;
}

// Chunk size is n/k rounded up, so n = 10, k = 3 gives (0,3), (4,7), (8,9); n = 9, k = 4 gives
// only three chunks. k = 0 is taken as 1 and n = 0 gives none.
std::vector<Chunk> chunk_indices(std::size_t n, std::size_t k) {
  if (k == 0) k = 1;
  std::size_t size = n / k + (n % k ? 1 : 0);
  std::vector<Chunk> out;
  for (std::size_t first = 0; first < n; first += size)
    out.emplace_back(first, std::min(first + size - 1, n - 1));
  return out;
}

// Decided from text alone: the error message or a fatal log line mentioning a missing device or
// alter.
bool is_alter_failure(const SimulationResponse& resp) {
  std::string e = fmt::ascii_lower(resp.error.value_or(""));
  if (contains(e, "alter") || contains(e, "unknown") || contains(e, "bad parameter")) return true;
  for (const auto& line : resp.log) {
    std::string l = fmt::ascii_lower(line);
    if (contains(l, "fatal error") && (contains(l, "not in the circuit") || contains(l, "alter")))
      return true;
  }
  return false;
}

// Scans log lines for " : " followed by a word such as "m1" or "m.x1.m0" (case-insensitive),
// returning it as written; "m." alone and one-letter words are skipped.
std::optional<std::string> extract_mosfet_name(const std::vector<std::string>& lines) {
  for (std::string_view line : lines) {
    if (line.starts_with("stdout ") || line.starts_with("stderr ")) line.remove_prefix(7);
    auto pos = line.find(" : ");
    if (pos == std::string_view::npos) continue;
    std::size_t i = pos + 3;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    std::string_view token = line.substr(i, j - i);
    std::string t = fmt::ascii_lower(token);
    if (t.size() < 2) continue;
    bool dotted = t.starts_with("m.") && t.size() > 2;
    bool numbered = t[0] == 'm' && t[1] >= '0' && t[1] <= '9';
    if (dotted || numbered) return std::string(token);
  }
  return std::nullopt;
}

// Case-insensitive; the first match wins.
const VectorData* find_vector(const std::vector<VectorData>& vectors, std::string_view name) {
  for (const auto& v : vectors)
    if (fmt::iequals_ascii(v.name, name)) return &v;
  return nullptr;
}

// Each vector is looked up under the plot prefix first, then unprefixed. The branch vector must
// hold exactly n_vgs × n_vds points or the chunk fails.
Result<VbsData> extract_chunk_for_prefix(const SimulationResponse& resp, std::string_view prefix,
                                         std::size_t n_vgs, std::size_t n_vds, std::string_view device,
                                         const OpMask& mask, bool derivs) {
  std::string pre(prefix);
  const VectorData* branch = find_vector(resp.vectors, pre + "vds#branch");
  if (!branch) branch = find_vector(resp.vectors, "vds#branch");
  if (!branch)
    return err(Error(ErrorCode::SimulationFailed,
                     "'" + pre + "vds#branch' not found; available: " + quoted_list(resp.vectors)));
  const std::size_t expected = n_vgs * n_vds;
  if (branch->real.size() != expected)
    return err(Error(ErrorCode::SimulationFailed, "expected " + std::to_string(expected) + " points (" +
                                                      std::to_string(n_vgs) + "×" + std::to_string(n_vds) +
                                                      "), got " + std::to_string(branch->real.size()) +
                                                      " (prefix='" + pre + "' vds#branch)"));

  // Example: with n_vds = 4, point (vgs 2, vds 1) is flat index 9.
  auto to_matrix = [&](const std::vector<double>& s, double sign) {
    Matrix m(n_vgs, std::vector<double>(n_vds));
    for (std::size_t i = 0; i < n_vgs; ++i)
      for (std::size_t j = 0; j < n_vds; ++j) m[i][j] = sign * s[i * n_vds + j];
    return m;
  };
  VbsData out;
  // The branch current flows into the source's + node; into the drain counts positive.
  out.id_terminal = to_matrix(branch->real, -1.0);
  if (derivs) {
    auto full = [&](const char* q) -> const VectorData* {
      const VectorData* v = find_vector(resp.vectors, pre + derivative_vector(device, q));
      if (!v) v = find_vector(resp.vectors, derivative_vector(device, q));
      return v && v->real.size() == expected ? v : nullptr;
    };
    const VectorData* id = full("id");
    const VectorData* gm = full("gm");
    const VectorData* gds = full("gds");
    // id, gm and gds are filled only when all three exist with the full point count; otherwise
    // they stay empty.
    if (id && gm && gds) {
      // As ngspice reports it for either polarity: the magnitude of a forward device's
      // channel current (the bench keeps vds >= 0).
      out.id = to_matrix(id->real, 1.0);
      out.gm = to_matrix(gm->real, 1.0);
      out.gds = to_matrix(gds->real, 1.0);
    }
  }
  // Every op slot exists; requested ones missing or of the wrong size become NaN matrices,
  // unrequested ones stay empty.
  out.op.resize(kOpCount);
  for (std::size_t k = 0; k < kNgspiceOps; ++k) {
    if (!mask[k]) continue;
    std::string name = "@" + std::string(device) + "[" + std::string(OP_PARAM_NAMES[k]) + "]";
    const VectorData* v = find_vector(resp.vectors, pre + name);
    if (!v) v = find_vector(resp.vectors, name);
    if (v && v->real.size() == expected)
      out.op[k] = to_matrix(v->real, 1.0);
    else
      out.op[k] = Matrix(n_vgs, std::vector<double>(n_vds, std::numeric_limits<double>::quiet_NaN()));
  }
  return out;
}

// Prefixes dc1., dc2., ... match build_multi_vbs_commands' plot order; the first failing Vbs ends
// extraction with its error.
Result<std::vector<VbsData>> extract_all_vbs(const SimulationResponse& resp, std::size_t n_vbs,
                                             std::size_t n_vgs, std::size_t n_vds, std::string_view device,
                                             const OpMask& mask, bool derivs) {
  std::vector<VbsData> out;
  for (std::size_t v = 0; v < n_vbs; ++v) {
    auto r = extract_chunk_for_prefix(resp, n_vbs == 1 ? "" : plot_prefix(v + 1), n_vgs, n_vds, device, mask,
                                      derivs);
    if (!r) return err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<std::vector<std::vector<VbsData>>> extract_all_chunks_vbs(
    const SimulationResponse& resp, std::size_t n_chunks, std::size_t n_vbs,
    const std::vector<std::size_t>& chunk_vgs_counts, std::size_t n_vds, std::string_view device,
    const OpMask& mask, bool derivs) {
  std::vector<std::vector<VbsData>> out;
  const std::size_t plots = n_chunks * n_vbs;
  for (std::size_t c = 0; c < n_chunks; ++c) {
    // A chunk without a listed count is read as 0 Vgs points, which fails the size check unless
    // the vector is empty.
    std::size_t n_vgs = c < chunk_vgs_counts.size() ? chunk_vgs_counts[c] : 0;
    std::vector<VbsData> per_vbs;
    for (std::size_t v = 0; v < n_vbs; ++v) {
      std::string prefix = plots < 2 ? "" : plot_prefix(c * n_vbs + v + 1);
      auto r = extract_chunk_for_prefix(resp, prefix, n_vgs, n_vds, device, mask, derivs);
      if (!r) return err(std::move(r).error());
      per_vbs.push_back(std::move(r).value());
    }
    out.push_back(std::move(per_vbs));
  }
  return out;
}

// Collects warning lines in first-seen order, trailing blanks trimmed and duplicates dropped; the
// indented lines after a "model issue" line are kept as its continuation.
std::vector<std::string> ngspice_warnings(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  auto add = [&](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    for (const auto& o : out)
      if (o == line) return;
    out.emplace_back(line);
  };
  bool after_issue = false;
  for (std::string_view line : log) {
    if (line.starts_with("stdout ") || line.starts_with("stderr ")) line.remove_prefix(7);
    const std::string lo = fmt::ascii_lower(line);
    // "Model issue on line N :" is followed by the card's first words, indented.
    if (after_issue && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      add(line);
      continue;
    }
    after_issue = false;
    // The worker clears the previous circuit first, which on a fresh instance finds none.
    if (contains(lo, "no circuit loaded")) continue;
    if (lo.starts_with("warning") || contains(lo, "unrecognized parameter") || contains(lo, "model issue")) {
      add(line);
      after_issue = contains(lo, "model issue");
    }
  }
  return out;
}

}  // namespace valko::lut
