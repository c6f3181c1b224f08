// The worker's callbacks and the rules of its loop that need no ngspice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "spice/interp_state.hpp"
#include "spice/library.hpp"
#include "spice/measures.hpp"
#include "spice/worker.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

using namespace valko;

// A line is an error when it carries the stderr prefix and holds "error" in any mix of case, or
// when it has no stream prefix at all; a stdout line never is, and neither is one led by a
// capitalised STDERR. A stderr line saying a command does not exist counts too, though it holds no
// "error". Every line is logged exactly as given, error or not.
TEST(Callbacks, ErrorLineRules) {
  struct Case {
    const char* line;
    bool error;
  } cases[] = {
      {"stderr Error: unknown model", true},
      {"stderr some ERROR here", true},
      {"stderr warning only", false},
      {"stdout Error: looks bad but is stdout", false},
      {"Error on its own", true},
      {"eRRoR lower/upper mix", true},
      {"STDERR error in capitals prefix", false},
      {"no problem", false},
      // A misspelled command is answered with a success code and this line only.
      {"stderr trann: no such command available in ngspice", true},
  };
  // A fresh state per case, so had_error and error show what that one line did and nothing
  // earlier.
  for (const auto& c : cases) {
    SimState st;
    std::string s = c.line;
    // The state rides in the callback's last, untyped argument; the line is passed as a mutable
    // char pointer, hence data().
    callbacks::send_char(s.data(), 0, &st);
    EXPECT_EQ(st.had_error, c.error) << c.line;
    EXPECT_EQ(st.error.has_value(), c.error) << c.line;
    ASSERT_EQ(st.log.size(), 1u);
    EXPECT_EQ(st.log[0], c.line);
  }
}

// Two error lines and then an exit: error keeps the first one, and every call still adds one log
// line, three in all.
TEST(Callbacks, FirstErrorWinsAndControlledExit) {
  SimState st;
  std::string a = "stderr Error: first", b = "stderr Error: second";
  callbacks::send_char(a.data(), 0, &st);
  callbacks::send_char(b.data(), 0, &st);
  callbacks::controlled_exit(1, false, false, 0, &st);
  EXPECT_EQ(*st.error, a);
  EXPECT_EQ(st.log.size(), 3u);
  EXPECT_EQ(st.log.back(), "ngspice requested controlled exit with status 1");

  // A nonzero status with the quit flag false is neither a quit request nor a fault.
  EXPECT_FALSE(st.quit_requested || st.corrupt);

  // With no earlier error line, the controlled exit itself sets had_error and becomes the error
  // message.
  SimState fresh;
  callbacks::controlled_exit(1, false, false, 0, &fresh);
  EXPECT_TRUE(fresh.had_error);
  // A memory fault ngspice caught marks the instance as corrupt.
  SimState faulted;
  // Only the segfault status also raises corrupt; it still is not a quit.
  callbacks::controlled_exit(kExitSegv, false, false, 0, &faulted);
  EXPECT_TRUE(faulted.had_error && faulted.corrupt && !faulted.quit_requested);
  EXPECT_EQ(*fresh.error, "ngspice requested controlled exit with status 1");
  // A null state is ignored, not dereferenced.
  EXPECT_EQ(callbacks::send_char(a.data(), 0, nullptr), 0);
  EXPECT_EQ(callbacks::controlled_exit(1, false, false, 0, nullptr), 0);
}

// Status 0 with the quit-exit flag set is the normal quit path: one log line, quit_requested
// raised, and no error of any kind.
TEST(Callbacks, QuitIsNotAnError) {
  SimState st;
  callbacks::controlled_exit(0, false, true, 0, &st);
  EXPECT_TRUE(st.quit_requested);
  EXPECT_FALSE(st.had_error);
  EXPECT_FALSE(st.error.has_value());
  EXPECT_EQ(st.log.size(), 1u);
}

// Commands that change ngspice beyond the current circuit are lasting: set, unset, alias, define,
// setseed, cd and codemodel, matched by whole first word in any case after leading blanks, so
// settype and setplot are not taken for set. Circuit and plot commands (alter, altermod, let, run)
// are not lasting. For an option command it depends on what it sets: noacct, NoInit and list make
// it lasting, reltol alone does not, and a dot-card .options typed as a command never does.
TEST(Worker, CommandsWhoseEffectOutlivesTheCircuit) {
  struct Case {
    const char* cmd;
    bool lasting;
  } cases[] = {
      {"set filetype=ascii", true},
      {"  SET noaskquit", true},
      {"unset x", true},
      {"alias q quit", true},
      {"define f(x) x*2", true},
      {"setseed 7", true},
      {"cd /tmp", true},
      {"codemodel x.cm", true},
      {"alter @r1[r]=2k", false},
      {"altermod nch vth0=0.5", false},
      {"let x = 1", false},
      {"run", false},
      {"settype voltage x", false},
      {"setplot tran1", false},
      {"option noacct", true},
      {"OPTIONS reltol=1e-4 NoInit", true},
      {"option reltol=1e-4", false},
      {"options list=1", true},
      {".options gmin=1e-15", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lasting_state_command(c.cmd).has_value(), c.lasting) << c.cmd;
  // Only lines inside the .control block are read as commands; a comment mentioning set is
  // skipped, and the line found comes back without its leading blank.
  std::vector<std::string> deck = {"t",        "R1 1 0 1k", "* set in a comment", ".control", "op",
                                   " Set x=1", ".endc"};
  EXPECT_EQ(deck_lasting_state(deck), std::optional<std::string>("Set x=1"));
  // The same set line before .control is a circuit card, so nothing lasting is found.
  deck = {"t", "set x=1", ".control", "op", ".endc"};  // not a command outside the block
  EXPECT_EQ(deck_lasting_state(deck), std::nullopt);
  // Option cards, continuation lines included.
  deck = {"t", ".option itl1=500 gmin=1e-15", "+ noacct", ".end"};
  EXPECT_EQ(deck_lasting_state(deck), std::optional<std::string>("+ noacct"));
  deck = {"t", ".OPTIONS NOACCT", ".end"};
  EXPECT_EQ(deck_lasting_state(deck), std::optional<std::string>(".OPTIONS NOACCT"));
  // The "+ list" follows an element, so it continues R1 and not the option card, which sets reltol
  // only; nothing is lasting.
  deck = {"t", ".options reltol=1e-4", "R1 1 0 1", "+ list", ".tran 1n 1u", ".end"};
  EXPECT_EQ(deck_lasting_state(deck), std::nullopt);
}

// Each failure line yields the measure's name and, where there is one, the error line before it as
// its cause. A cause serves one failure only: "quiet" follows "never" with no new reason, so it
// gets none. The cause may come from stdout, as for "nosuch", and a failure line may read "meas"
// without the dot, as for "y".
TEST(Worker, FailedMeasuresNamedWithTheirCause) {
  // As libngspice writes them.
  std::vector<std::string> log = {
      "stdout Measurements for Transient Analysis",
      "stderr out of interval",
      "stderr .meas tran never when v(out)=5 failed!",
      "stderr .meas tran quiet when v(out)=7 failed!",  // no reason of its own
      "stdout vend                =  9.816757e-01",
      "stdout Error: no such vector as v(nonode).",
      "stdout  .meas tran nosuch find v(nonode) at=1m failed!",
      "stderr Error: measure limited to tran, dc, sp, or ac analysis",
      "stdout meas op y find v(1) failed!",
  };
  EXPECT_EQ(failed_measures(log),
            (std::vector<std::string>{
                "measure 'never' failed: out of interval", "measure 'quiet' failed",
                "measure 'nosuch' failed: Error: no such vector as v(nonode).",
                "measure 'y' failed: Error: measure limited to tran, dc, sp, or ac analysis"}));
  // A value line is not a failure, and "failed!" in the middle of some other line does not make
  // one.
  EXPECT_TRUE(failed_measures({"stdout vend = 1", "stdout the .meas failed! was a joke"}).empty());
}

// The first line is always the title, even when it reads like an element; comments, blank lines,
// option cards and control blocks are not elements. An include or library card counts as possibly
// bringing elements, so such a netlist is never called empty.
TEST(Worker, NetlistsWithoutElements) {
  struct Case {
    const char* netlist;
    bool empty;
  } cases[] = {
      {"t\n.end", true},
      {"t\n* R1 a 0 1k\n.options temp=30\n\n.end", true},
      {"t\n.control\nop\n.endc\n.end", true},
      {"R1 title looks like an element\n.end", true},
      {"t\nR1 a 0 1k\n.end", false},
      {"t\n.include parts.inc\n.end", false},  // may bring elements: left to ngspice
      {"t\n.LIB kit.lib tt\n.end", false},
  };
  for (const auto& c : cases) {
    // split_lines yields views into the netlist text; they are copied into strings because the
    // function takes owned lines.
    auto views = spice::split_lines(c.netlist);
    EXPECT_EQ(netlist_has_no_elements(std::vector<std::string>(views.begin(), views.end())), c.empty)
        << c.netlist;
  }
}

// quit and exit are matched as the first whole word, in any case, after blanks and with an
// optional argument; "quitter" or a quit used as an argument does not count.
TEST(Worker, QuitAndDcCommands) {
  for (const char* q : {"quit", "  EXIT", "quit 3", "exit\t"}) EXPECT_TRUE(is_quit_command(q)) << q;
  for (const char* q : {"quitter", "print exit", "", "echo quit"}) EXPECT_FALSE(is_quit_command(q)) << q;
  // A dc command is lowercased as a whole, source names included; any other command passes through
  // unchanged.
  EXPECT_EQ(as_batch_mode_command("dc Vg 0 1 0.1 VD 0 2 1"), "dc vg 0 1 0.1 vd 0 2 1");
  EXPECT_EQ(as_batch_mode_command("DC Vg 0 1 0.1"), "dc vg 0 1 0.1");
  EXPECT_EQ(as_batch_mode_command("print V(Out)"), "print V(Out)");
  // A quit at the top level of a control block turns it and every line after it in that block into
  // "*", and the bodies of later control blocks too, while the block markers stay in place.
  std::vector<std::string> lines = {"t",     "R1 a 0 1", ".control",  "op",    "Quit", "print v(a)",
                                    ".endc", ".control", "echo late", ".endc", ".end"};
  EXPECT_EQ(cut_control_at_quit(lines), QuitCut::Ends);
  // A later block would not have run either.
  EXPECT_EQ(lines, (std::vector<std::string>{"t", "R1 a 0 1", ".control", "op", "*", "*", ".endc", ".control",
                                             "*", ".endc", ".end"}));
  // Inside a branch the quit sets a flag and echoes a marker; what follows at the top
  // runs only while the flag is unset; the structure stays.
  std::vector<std::string> nested = {".control",   "If x ne 1", " quit 1",   "end",
                                     "echo after", "while 1",   "echo loop", "end",
                                     "Exit",       "echo gone", ".endc"};
  // Traced: the quit inside the if becomes a set of the flag plus the marker echo; each top-level
  // statement after it, "echo after" and the whole while loop, is wrapped in its own guard ... end
  // pair; the top-level Exit then ends the block as above. Eleven lines in, sixteen out.
  EXPECT_EQ(cut_control_at_quit(nested), QuitCut::Ends);
  const std::string echo = "echo " + std::string(kQuitMarker), set = "set valko_quit_5f1c",
                    guard = "if $?valko_quit_5f1c = 0";
  EXPECT_EQ(nested,
            (std::vector<std::string>{".control", "If x ne 1", set, echo, "end", guard, "echo after", "end",
                                      guard, "while 1", "echo loop", "end", "end", "*", "*", ".endc"}));
  // A quit reachable only inside a loop may never run, so the result is Nested rather than Ends.
  std::vector<std::string> branch_only = {".control", "while 1", "quit", "end", ".endc"};
  EXPECT_EQ(cut_control_at_quit(branch_only), QuitCut::Nested);
  // take_quit_marker removes the marker line from the log and reports it; once it is gone, a
  // second call finds nothing.
  std::vector<std::string> log = {"stdout a", "stdout " + std::string(kQuitMarker), "stdout b"};
  EXPECT_TRUE(take_quit_marker(log));
  EXPECT_EQ(log, (std::vector<std::string>{"stdout a", "stdout b"}));
  EXPECT_FALSE(take_quit_marker(log));
  // Outside a control block quit is a card, not a command: nothing is cut.
  std::vector<std::string> plain = {"t", "quit", ".end"};  // not in a .control block: a card
  EXPECT_EQ(cut_control_at_quit(plain), QuitCut::None);
}

// A null entry in the vector table and a vector with a null name are both skipped; the names left
// replace what vec_names held rather than adding to it.
TEST(Callbacks, InitDataSkipsNullEntries) {
  char n0[] = "time", n2[] = "v(out)";
  vecinfo a{0, n0, true, nullptr, nullptr}, b{1, nullptr, true, nullptr, nullptr},
      c{2, n2, true, nullptr, nullptr};
  pvecinfo vecs[] = {&a, nullptr, &b, &c};
  vecinfoall all{};
  all.veccount = 4;
  all.vecs = vecs;
  SimState st;
  st.vec_names = {"stale"};
  callbacks::send_init_data(&all, 0, &st);
  EXPECT_EQ(st.vec_names, (std::vector<std::string>{"time", "v(out)"}));
}

// Bytes that are not well-formed UTF-8 become U+FFFD.
TEST(Callbacks, InvalidUtf8IsReplaced) {
  SimState st;
  std::string s = "stdout bad \xFF byte";
  callbacks::send_char(s.data(), 0, &st);
  EXPECT_EQ(st.log[0], "stdout bad \xEF\xBF\xBD byte");
  // One replacement per maximal ill-formed subpart, as everywhere else in valko.
  std::string t = "x\xE0\x80y\xF0\x9F\x98";
  callbacks::send_char(t.data(), 0, &st);
  EXPECT_EQ(st.log[1], "x\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD");
  char a[] = "ok", b[] = "x\xC3";
  // The list ends at its first null pointer, so the last entry is never read; a null list gives an
  // empty result.
  char* list[] = {a, b, nullptr, a};
  EXPECT_EQ(read_c_string_list(list), (std::vector<std::string>{"ok", "x\xEF\xBF\xBD"}));
  EXPECT_TRUE(read_c_string_list(nullptr).empty());
}

TEST(Loader, ExplicitLibraryPathHasNoFallback) {
  // An explicit library path is tried alone, so a missing file must fail even where libngspice is
  // installed.
  setenv("NGSPICE_LIBRARY_PATH", "/nonexistent/libngspice.so", 1);
  auto r = Ngspice::load();
  // The variable is unset before the assertions so that a failing ASSERT, which returns at once,
  // cannot leave it set for later tests.
  unsetenv("NGSPICE_LIBRARY_PATH");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::LibraryLoad);
  EXPECT_NE(r.error().display().find("failed to load libngspice: /nonexistent/libngspice.so"),
            std::string::npos);
  // A library without the entry points is refused as well.
  auto libc = Ngspice::load(std::string("libc.so.6"));
  ASSERT_FALSE(libc.ok());
  EXPECT_NE(libc.error().message.find("ngSpice_Init"), std::string::npos);
}

TEST(Worker, EndCardGoesLast) {
  // The last `.end` card closes the deck, moved there when cards follow it; an earlier one
  // becomes a comment; `.ends`, `.endc` and a `.end` with letters attached are other cards.
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"t", "R1 1 0 1", ".end", "", "  "}, {"t", "R1 1 0 1", ".end", "", "  "}},
      {{"t", "R1 1 0 1"}, {"t", "R1 1 0 1", ".end"}},
      {{"t", "  .End  ", ".control", "op", ".endc"}, {"t", ".control", "op", ".endc", ".end"}},
      {{"t", " .end", ".END\tx", ".ends", ".endx", ".endc"},
       {"t", " *end", ".ends", ".endx", ".endc", ".end"}},
      {{}, {".end"}},
  };
  // Traced on the fourth case: " .end" is an earlier one and becomes " *end", keeping its
  // indentation; ".END\tx" is the last end card, so it goes to the bottom written as plain ".end".
  // Blank lines after a final .end do not count as cards following it, and an empty deck gets
  // ".end" alone.
  for (auto& c : cases) {
    auto lines = c.in;
    end_card_last(lines);
    EXPECT_EQ(lines, c.out);
  }
}

// Error lines come back without their stream prefix and leading blanks, and stdout lines are
// dropped. In this trace the element echoed after the warning comes back only once, the copy that
// follows the error line.
TEST(Worker, LoadErrorLines) {
  // As ngspice 39 reports a model name missing from the kit.
  std::vector<std::string> unknown_model = {
      "stderr warning, can't find model 'pch' from line", "stderr     m1 d g 0 0 pch w=1u l=50n",
      "stderr Error on line 4 or its substitute:",        "stderr   m1 d g 0 0 pch w=1u l=50n",
      "stderr could not find a valid modelname",          "stdout Note: No compatibility mode selected!",
  };
  // The warning is kept: it is the only line that names the model.
  EXPECT_EQ(load_error_lines(unknown_model),
            (std::vector<std::string>{"warning, can't find model 'pch' from line",
                                      "Error on line 4 or its substitute:", "m1 d g 0 0 pch w=1u l=50n",
                                      "could not find a valid modelname"}));
  // A global parameter the kit expects but nobody defined.
  std::vector<std::string> undefined = {
      "stderr Netlist line no. 7:",          "stderr Undefined parameter [toxe_g]",
      "stderr Netlist line no. 7:",          "stderr Cannot compute substitute",
      "stderr Undefined parameter [toxe_g]", "stderr ERROR: fatal error in ngspice, exit(1)"};
  // The second argument caps how many lines are kept. The line-number lines and the repeated
  // message are left out, so the two kept are the first two distinct messages and the fatal-error
  // line is cut.
  EXPECT_EQ(load_error_lines(undefined, 2),
            (std::vector<std::string>{"Undefined parameter [toxe_g]", "Cannot compute substitute"}));
  // Nothing that reads like an error: the last lines of ngspice's error stream.
  EXPECT_EQ(load_error_lines({"stderr a", "stdout b", "stderr c", "stderr d", "stderr e"}),
            (std::vector<std::string>{"c", "d", "e"}));
  // With no stderr line at all, nothing comes back.
  EXPECT_TRUE(load_error_lines({"stdout Circuit: x"}).empty());
}

// A measure line has its name in a field of twenty columns with the "=" right after that field;
// the value is the first word after the "=". A name of exactly twenty letters is accepted with no
// blanks, while "vend = 1.0" with the "=" too early, a name with a blank in it, or no "=" at all
// are rejected. "failed" is taken as a value like any other.
TEST(Measures, OnlyTheLinesNgspicePrintsForMeasurements) {
  struct Case {
    const char* body;
    const char* name;  // nullptr: not a measure line
    const char* value;
  } cases[] = {
      {"vend                =  1.000000e+00 at=  4.0e-03", "vend", "1.000000e+00"},
      {"t1                  =   8.3376242306233288e-05", "t1", "8.3376242306233288e-05"},
      {"a_name_of_twenty_one=  -2.5e+03", "a_name_of_twenty_one", "-2.5e+03"},
      {"pp                  =   failed", "pp", "failed"},
      {"inoise_total = 1.234567e-06", nullptr, nullptr},  // print
      {"Stack = 0 bytes.", nullptr, nullptr},             // rusage
      {"Time = 1.0e-09", nullptr, nullptr},
      {"a b                 =  1", nullptr, nullptr},
      {"vend                = 1.0", nullptr, nullptr},
      {"no equals sign here", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    MeasureLine ml;
    bool got = measure_line(c.body, ml);
    EXPECT_EQ(got, c.name != nullptr) << c.body;
    if (got && c.name) {
      EXPECT_EQ(ml.name, c.name);
      EXPECT_EQ(ml.value, c.value);
    }
  }
}

// Traced: the tran companions are vmax, named twice but taken once, and tw, named on a
// continuation card. The param measure pp gets none, and neither does "v(x)", which is not a plain
// name. The dc card, a param only, leaves an empty marker entry. Interactive measures come from
// the commands and from the control block, lowercased, so "Other" becomes "other".
TEST(Measures, CompanionCardsAndTheirLines) {
  std::vector<std::string> lines = {"title",
                                    "v1 1 0 1",
                                    ".MEAS TRAN vmax MAX v(1)",
                                    ".meas tran vmax max v(2)",
                                    ".meas tran",
                                    "+ tw when v(1)=0.5",
                                    ".meas tran pp param='vmax*2'",
                                    ".meas ac gain max vdb(2)",
                                    ".meas tran v(x) max v(1)",
                                    ".meas dc only param='1'",
                                    ".control",
                                    "meas tran imax max i(v1)",
                                    ".endc",
                                    ".end"};
  MeasurePlan plan = plan_measures(lines, {"meas tran Other min v(1)", "run"});
  ASSERT_EQ(plan.companions.size(), 3u);
  EXPECT_EQ(plan.companions[0].type, "tran");
  EXPECT_EQ(plan.companions[0].names, (std::vector<std::string>{"vmax", "tw"}));
  EXPECT_EQ(plan.companions[1].names, (std::vector<std::string>{"gain"}));
  EXPECT_EQ(plan.companions[2].type, "dc");  // a marker only
  EXPECT_TRUE(plan.companions[2].names.empty());
  EXPECT_EQ(plan.interactive, (std::vector<std::string>{"other", "imax"}));
  // Nine cards are added before .end: for each analysis a marker param='1', then for each name a
  // __exact card equal to it and a __rest card holding what is left; tran adds five, ac three, dc
  // the marker alone, so 14 lines become 23.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[13], ".meas tran valko_exact_tran param='1'");
  EXPECT_EQ(lines[14], ".meas tran vmax__exact param='vmax'");
  EXPECT_EQ(lines[15], ".meas tran vmax__rest param='vmax-vmax__exact'");
  EXPECT_EQ(lines[18], ".meas ac valko_exact_ac param='1'");
  EXPECT_EQ(lines[19], ".meas ac gain__exact param='gain'");
  EXPECT_EQ(lines[21], ".meas dc valko_exact_dc param='1'");
  EXPECT_EQ(lines.back(), ".end");

  std::vector<std::string> log = {
      "stdout Measurements for Transient Analysis",
      "stderr out of interval",
      "stdout measure 'bad'  failed",
      "stdout Error: measure  bad  :",
      "stdout no such function as 'whe'",
      "stdout vmax                =  2.543918e-01 at=  4.572960e-04",
      "stdout vmax                =  9.998557e-01 at=  1.247296e-03",
      "stdout tw                  =  1.000000e+00",
      "stdout pp                  =  1.9997113454195581e+00",
      "stdout valko_exact_tran    =  1.0000000000000000e+00",
      "stdout vmax__exact         =  9.9985567270977904e-01",
      "stdout vmax__rest          =  1.1102230246251565e-16",
      "stderr Netlist line no. 15:",
      "stderr Undefined parameter [tw]",
      "stdout tw__exact           =  5.0e+00",  // does not round to the printed value
      "stdout tw__rest            =  0.0e+00",
      "stdout Total analysis time (seconds) = 0.022",
      "stdout Stack = 0 bytes.",
      "stdout imax                =  1.000000e-03 at=  1.0e-03",
      "stdout imax = 1.000000e-03",
      "stdout other               =  -1.000000e+00 at=  0.0e+00",
  };
  // A name printed twice keeps its first value as printed. The last vmax is refined: its __exact
  // value rounds to the printed 9.998557e-01, so exact plus rest is taken. tw__exact (5.0) does
  // not round to the printed 1.0, so tw stays as printed. imax takes the padded line, not the
  // "imax = ..." one. Removed from the log are the marker, the five companion lines and the two
  // stderr lines they caused, so 21 lines become 14.
  auto m = take_measures(log, plan);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0], Measure("vmax", 0.2543918));  // an earlier value of a repeated name: as printed
  EXPECT_EQ(m[1], Measure("vmax", 9.9985567270977904e-01 + 1.1102230246251565e-16));
  EXPECT_NE(m[1].second, 9.9985567270977904e-01);
  EXPECT_EQ(m[2], Measure("tw", 1.0));
  EXPECT_EQ(m[3], Measure("pp", 1.9997113454195581));
  EXPECT_EQ(m[4], Measure("imax", 1e-3));
  EXPECT_EQ(m[5], Measure("other", -1.0));
  EXPECT_EQ(log.size(), 14u);  // the marker and the companions' lines are gone
  for (const auto& l : log) EXPECT_EQ(l.find("exact"), std::string::npos) << l;
  EXPECT_EQ(log[9], "stdout Total analysis time (seconds) = 0.022");
}

// From the cases: asked is at least 16 and follows a larger number, and shown follows the number
// given. Unset shows 5, "-3" shows 6, and a value that is not a number shows 0.
TEST(Measures, PrecisionAskedAndShown) {
  struct Case {
    const char* env;
    int asked, shown;
  };
  for (const Case& c : {Case{nullptr, 16, 5}, Case{"8", 16, 8}, Case{"16", 16, 16}, Case{"20", 20, 20},
                        Case{"-3", 16, 6}, Case{"many", 16, 0}}) {
    MeasPrecision p = meas_precision(c.env);
    EXPECT_EQ(p.asked, c.asked) << (c.env ? c.env : "unset");
    EXPECT_EQ(p.shown, c.shown) << (c.env ? c.env : "unset");
  }
}

// The log is rewritten to the shown digits while every returned value keeps all sixteen. Traced
// with five: 4.8898171107781985e-03 becomes 4.88982e-03, and from= and to= fields are rounded as
// well. Lines printed with six digits, blank bodies and non-measure lines are left alone, and with
// sixteen the log is untouched. The five measures are teval, yrms, ymax, yadd and v0_integ.
TEST(Measures, LogShowsTheProgramsDigitsValuesKeepAll) {
  // Lines as a worker asking for 16 digits gets them; the program without
  // NGSPICE_MEAS_PRECISION prints what `shown` holds.
  struct Case {
    const char* line;
    const char* shown;
  };
  const Case cases[] = {
      {"stdout Measurements for Transient Analysis", "stdout Measurements for Transient Analysis"},
      {"stdout teval               =   4.8898171107781985e-03", "stdout teval               =   4.88982e-03"},
      {"stdout yrms                =   7.0711750306127749e-01 from=  2.0000000000000000e-03 to=  "
       "3.5000000000000001e-03",
       "stdout yrms                =   7.07118e-01 from=  2.00000e-03 to=  3.50000e-03"},
      // printed with six digits whatever the precision
      {"stdout ymax                =  1.199850e+00 at=  2.502800e-03",
       "stdout ymax                =  1.199850e+00 at=  2.502800e-03"},
      {"stdout yadd                =  1.2000000000000000e+01", "stdout yadd                =  1.20000e+01"},
      {"stdout ", "stdout "},
      {"stdout x = 1.0000000000000000e+00", "stdout x = 1.0000000000000000e+00"},  // not a measure
      {"stdout v0_integ            =  -4.4880371341877662e-13 from=  1.0000000000000000e-10 to=  "
       "1.1000000000000001e-09",
       "stdout v0_integ            =  -4.48804e-13 from=  1.00000e-10 to=  1.10000e-09"},
  };
  std::vector<std::string> lines = {"title", ".meas tran teval when v(2)=0.7", ".end"};
  MeasurePlan plan = plan_measures(lines, {"meas tran v0_integ integ v(1)"});
  std::vector<std::string> log, shown;
  for (const Case& c : cases) log.emplace_back(c.line), shown.emplace_back(c.shown);
  for (int digits : {5, 16}) {
    // The precision is set directly on the plan, so the environment plays no part in this test.
    plan.precision = MeasPrecision{16, digits};
    std::vector<std::string> got = log;
    auto m = take_measures(got, plan);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0], Measure("teval", 4.8898171107781985e-03));
    EXPECT_EQ(m[1], Measure("yrms", 7.0711750306127749e-01));
    EXPECT_EQ(m[4], Measure("v0_integ", -4.4880371341877662e-13));
    EXPECT_EQ(got, digits == 16 ? log : shown);
  }
}

// Only "1" and "true" in any case switch the bench on; "yes", "0", an empty value and an unset
// variable do not.
TEST(Worker, BenchSwitchAndSummary) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"yes", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    setenv("VALKO_WORKER_BENCH", c.value, 1);
    EXPECT_EQ(bench_enabled_from_env(), c.on) << c.value;
  }
  unsetenv("VALKO_WORKER_BENCH");
  EXPECT_FALSE(bench_enabled_from_env());

  // Timings are in nanoseconds and shown in milliseconds. The total adds the first seven,
  // 1+2+3+4+5+6+7 = 28.0 ms, while fs_write (0.5 ms) is shown but not counted in it.
  WireTiming t{1'000'000, 2'000'000, 3'000'000, 4'000'000, 5'000'000, 6'000'000, 7'000'000, 500'000};
  EXPECT_EQ(bench_summary(42, 3, t),
            "[worker-bench pid=42] n=3 total=    28.0ms  parse=   1.0  precmd=   2.0  circ=     3.0"
            "  cmd=     4.0  harvest=   5.0  write=   6.0  destroy=   7.0  fs_write=   0.5\n");
}

// The exponent has no plus sign and no padding. 9.9996 with three decimals rounds up to 10.000, so
// the carry moves into the exponent as 1.000e1. NaN is written "NaN" and an infinity "inf" with
// its sign, and right pads on the left up to the width.
TEST(Format, Notation) {
  using namespace valko::fmt;
  EXPECT_EQ(exp(1e-5, 3), "1.000e-5");
  EXPECT_EQ(exp(0.0, 3), "0.000e0");
  EXPECT_EQ(exp(-0.25, 6), "-2.500000e-1");
  EXPECT_EQ(exp(9.9996, 3), "1.000e1");
  EXPECT_EQ(exp(123456.0, 2), "1.23e5");
  EXPECT_EQ(exp(std::nan(""), 3), "NaN");
  EXPECT_EQ(fixed(-INFINITY, 1), "-inf");
  EXPECT_EQ(fixed(2.25, 1), "2.2");  // binary value of 2.25 is exact: ties to even
  EXPECT_EQ(right(fixed(3.14159, 1), 6), "   3.1");
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\r"), R"("a\"b\\c\nd\te\r")");
}

// Which requests may skip the full comparison of ngspice's state: only those that cannot
// run a command of their own. Each "full" case below is a road to one.
TEST(StateCheck, OnlyPlainRequestsSkipTheFullComparison) {
  struct Case {
    std::string netlist;
    std::vector<std::string> commands, pre;
    bool full;
  };
  // Each case adds to a plain circuit; c.substr(2) drops its title "t\n", so the alias line itself
  // becomes the title.
  const std::string c = "t\nV1 in 0 1\nR1 in out 1k\nR2 out 0 1k\n";
  const std::vector<Case> cases = {
      {c + ".end\n", {"op"}, {}, false},
      {c + "* a comment\n+ 1\n.model d d\n.options reltol=1e-4\n.param a=1\n.end\n",
       {"tran 1n 1u", "print v(out)"},
       {"chdir:/tmp"},
       false},
      {c + ".end\n", {"OP"}, {}, false},
      {"*ng_script\nop\n", {}, {}, true},
      {"*# alias op dc v1 5 5 1\n" + c.substr(2) + ".end\n", {"op"}, {}, true},  // the title too
      {c + "*# alias op dc v1 5 5 1\n.end\n", {"op"}, {}, true},
      {c + "  *#set x\n.end\n", {"op"}, {}, true},
      {c + ".control\n.endc\n.end\n", {"op"}, {}, true},
      {c + ".include m.inc\n.end\n", {"op"}, {}, true},
      {c + ".LIB k.lib tt\n.end\n", {"op"}, {}, true},
      {c + ".csparam a=1\n.end\n", {"op"}, {}, true},
      {c + ".end\n", {"op"}, {"set x"}, true},
      {c + ".end\n", {"op", "let y = 1"}, {}, true},
      {c + ".end\n", {"op; alias op dc v1 5 5 1"}, {}, true},
      {c + ".end\n", {"print $x"}, {}, true},
      {c + ".end\n", {"source x.sp"}, {}, true},
      {c + ".end\n", {"codemodel x.cm"}, {}, true},
  };
  // The lines are split out of the netlist text and passed next to the request, which carries the
  // same netlist, commands and pre-commands. The plain cases show that comments, continuations,
  // model, option and param cards, a chdir pre-command and an uppercase command still skip the
  // full comparison.
  for (const auto& k : cases) {
    std::vector<std::string> lines;
    spice::for_each_line(k.netlist, [&](std::string_view l) { lines.emplace_back(l); });
    SimulationRequest req{"t", k.netlist, k.commands, k.pre, std::nullopt};
    EXPECT_EQ(needs_full_state_check(lines, req), k.full)
        << k.netlist << " | " << (k.commands.empty() ? "" : k.commands[0]);
  }
}
