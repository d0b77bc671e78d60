// zelctl: a command-line client of the modules' session bus for the people who
// write modules. It sends and broadcasts commands as a module, calls a module
// and shows its answer, follows every command on the bus, lists the modules
// present and waits for them, changes a running module's log and
// configuration, broadcasts the Wi-Fi status and shows the controller's
// workday calendar.
//
// The command line: options (words that start with "--", and -h) may stand
// anywhere; every other word belongs to the verb, so "level -0x8" is a
// verb's word. "--" ends the options.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include "tools/tool_options.h"
#include "tools/zelctl.h"

namespace zelctl {
namespace {

// Turns the command line into an Options, checks it against one table of verbs and calls the Run
// function of the verb, whose result becomes the exit status. The same table supplies the help
// texts, so what a verb accepts and what its help lists come from one place. Results go through
// the one stream of Out() and messages to standard error, prefixed with the verb kept in
// g_verbForMessages. Main has to return before FinishOutput runs, since only that last flush shows
// whether the output was taken.
constexpr const char kProgramHelp[] =
    "Usage: zelctl [OPTIONS] VERB [ARGS...]\n"
    "\n"
    "A client of the modules' session bus (the bus of DBUS_SESSION_BUS_ADDRESS).\n"
    "\n"
    "Verbs:\n"
    "  send MODULE CMD [TEXT|-]         send a command to one module\n"
    "  call MODULE CMD [TEXT|-]         send a command and show the first one the module sends back\n"
    "  broadcast TARGETS CMD [TEXT|-]   broadcast a command (TARGETS: MASK, all or MODULE,MODULE...)\n"
    "  monitor                          show every command on the bus, one line each\n"
    "  list                             the modules on the bus now\n"
    "  wait MODULE...                   wait until the modules are on the bus\n"
    "  log MODULE SETTING               change the log of a running module\n"
    "  config get KEY                   a setting of the configuration file\n"
    "  config set|remove MODULE KEY...  change a running module's configuration\n"
    "  config save|reload MODULE        write its configuration to the file, or load it again\n"
    "  wifi on|off                      broadcast the Wi-Fi status\n"
    "  workday [YEAR]                   the controller's workday calendar as a month grid\n"
    "  help [VERB]                      this text, or the help of a verb\n"
    "\n"
    "Options:\n"
    "  --as MODULE   act as this module (default logCtrl): send, broadcast, call, log,\n"
    "                config, wifi, workday\n"
    "  --replace     act as the module even when its name has an owner\n"
    "  --timeout S   give up every wait after S seconds (default 2)\n"
    "  --verbose     let the library's start-up and log lines through\n"
    "  --quiet       print nothing when done: send, broadcast, wait, log, config, wifi\n"
    "  --help, -h    this text; 'zelctl VERB --help' for a verb\n"
    "  --version     the program's version\n"
    "\n"
    "Exit status: 0 done, 1 usage, 2 bus not reachable or name not available\n"
    "(or no boot-state file, or no answer), 3 refused by the library,\n"
    "4 standard output not written.\n";

// Stands for all four options at once: PrintVerbHelp adds this block to any verb that lists --as,
// so such a verb should take the other three as well. --verbose has its own wording here,
// different from the one in OptionLine.
constexpr const char kEngineOptions[] =
    "  --as MODULE   act as this module (default logCtrl)\n"
    "  --replace     act as the module even when its name has an owner\n"
    "  --timeout S   give up every wait after S seconds (default 2)\n"
    "  --verbose     let the library's start-up and log lines through\n";

// One row of Verbs(). The options set has two uses: ParseCommandLine refuses an option that is not
// in it, and PrintVerbHelp picks the help lines by it. Names carry their dashes ("--as"), as
// ParseCommandLine builds them. --help and --version are accepted with every verb and are not
// listed.
struct VerbInfo {
    const char *usage;
    const char *text;
    std::set<std::string> options;  // the options the verb takes
};

// The keys decide which words are verbs. A new verb also needs its branch in Main, where whatever
// is left over runs as list; a new option needs an entry in kOptions, a branch in ParseCommandLine
// and, to show up in the help, a line in OptionLine and a place in PrintVerbHelp's list.
const std::map<std::string, VerbInfo> &Verbs() {
    static const std::map<std::string, VerbInfo> verbs = {
        {"send",
         {"zelctl send [OPTIONS] MODULE CMD [TEXT|-]",
          "Sends the command CMD (decimal or 0x hexadecimal) with TEXT to MODULE (a short\n"
          "name such as alarm, a bus name such as velmora.zel.alarm, or an identifier),\n"
          "acting as the module of --as. '-' reads the text from standard input (one\n"
          "final newline is dropped); no TEXT sends an empty text. The module must be\n"
          "on the bus.\n",
          {"--as", "--replace", "--timeout", "--verbose", "--quiet"}}},
        {"broadcast",
         {"zelctl broadcast [OPTIONS] MASK|all|MODULE,MODULE... CMD [TEXT|-]",
          "Broadcasts the command CMD with TEXT to the modules of a target mask: a number\n"
          "(decimal or 0x hexadecimal), all (0xFFFFFFFF), or a comma list of modules\n"
          "(names or identifiers; a single word that is a number is a mask), acting as\n"
          "the module of --as. '-' reads the text from standard input.\n",
          {"--as", "--replace", "--timeout", "--verbose", "--quiet"}}},
        {"call",
         {"zelctl call [OPTIONS] MODULE CMD [TEXT|-]",
          "Sends the command CMD with TEXT to MODULE as send does, then waits up to the\n"
          "time-out for the first command MODULE sends back to the module of --as,\n"
          "point-to-point, and shows it as monitor does. --cmd takes only these command\n"
          "numbers as the answer.\n",
          {"--as", "--replace", "--timeout", "--verbose", "--cmd", "--json", "--full"}}},
        {"monitor",
         {"zelctl monitor [--module M[,M...]] [--cmd N[,N...]] [--json] [--count N] [--full] [--verbose]",
          "Shows every command on the bus, point-to-point (API) and broadcast (Notify),\n"
          "one line each: time, sender module, targets, kind, command, size and text.\n"
          "A sender that does not own the bus name of the module it claims is marked\n"
          "[forged by :UNIQUE]. Runs until SIGINT or SIGTERM, or until --count lines.\n",
          {"--module", "--cmd", "--json", "--count", "--full", "--timeout", "--verbose"}}},
        {"list",
         {"zelctl list [--json]",
          "Lists the modules whose bus names have an owner now: identifier, name, bus\n"
          "name, the owner's unique name and its process id.\n",
          {"--json", "--timeout"}}},
        {"wait",
         {"zelctl wait [--timeout S] [--quiet] MODULE...",
          "Waits until every MODULE is on the bus: its bus name has an owner, and that\n"
          "connection answers (its loop runs, so a command sent now is taken). Ends with\n"
          "2 when the time-out passes first.\n",
          {"--timeout", "--quiet"}}},
        {"log",
         {"zelctl log [OPTIONS] MODULE on|off|file on|off|level +BITS|-BITS|reset|udp HOST:PORT|udp off",
          "Changes the log of a running module (command 0xF300):\n"
          "  on, off           the log's master switch\n"
          "  file on|off       the log file\n"
          "  level +BITS       add level bits; -BITS removes them; BITS is a number\n"
          "                    (0x18) or level names (debug,info): fatal error warn\n"
          "                    debug info test call devp step unknown\n"
          "  level reset       the level mask becomes fatal, error and devp (0x83)\n"
          "  udp HOST:PORT     send the log lines to a UDP log server (dotted IPv4)\n"
          "  udp off           stop sending them\n",
          {"--as", "--replace", "--timeout", "--verbose", "--quiet"}}},
        {"config",
         {"zelctl config [OPTIONS] get KEY|set MODULE KEY VALUE|remove MODULE KEY|save MODULE|reload MODULE",
          "Reads the configuration file, or sends a configuration command to a running\n"
          "module (commands 2304 to 2307; the module does not answer them):\n"
          "  get KEY                 the setting KEY (Global.Log.Level) of the configuration\n"
          "                          file the modules load: an integer, true or false, or a text\n"
          "  set MODULE KEY VALUE    set KEY in the module's configuration, in memory (2304);\n"
          "                          VALUE is a JSON number, true, false or a \"text\", any\n"
          "                          other word a text\n"
          "  remove MODULE KEY       remove KEY from it, in memory (2305)\n"
          "  reload MODULE           load the configuration file again (2306)\n"
          "  save MODULE             write the module's configuration over the file (2307),\n"
          "                          and wait until the file has been replaced\n",
          {"--as", "--replace", "--timeout", "--verbose", "--quiet", "--json"}}},
        {"wifi",
         {"zelctl wifi [OPTIONS] on|off",
          "Broadcasts the Wi-Fi status to every module (command 0xB07, JSON kind 13), as\n"
          "the controller does: on is connected (1), off disconnected (0). A module sends\n"
          "its log datagrams only while its status is 0.\n",
          {"--as", "--replace", "--timeout", "--verbose", "--quiet"}}},
        {"workday",
         {"zelctl workday [OPTIONS] [YEAR]",
          "Asks the controller for the workday calendar of YEAR (default: this year,\n"
          "2018 or later) and shows it as twelve month grids, weeks from Monday: a day\n"
          "off is marked '*'.\n",
          {"--as", "--replace", "--timeout", "--verbose"}}},
        {"help", {"zelctl help [VERB]", "The program's help, or the help of VERB.\n", {}}},
    };
    return verbs;
}

// Gives null for an option it does not know. PrintVerbHelp appends the result to a std::string,
// which must not be given null, so each name in its list needs a line here. The --verbose line is
// for verbs without --as; the others get theirs from kEngineOptions.
const char *OptionLine(const std::string &opt) {
    if (opt == "--module") return "  --module M[,M...]  only commands from or to these modules\n";
    if (opt == "--cmd") return "  --cmd N[,N...]     only these command numbers\n";
    if (opt == "--json") return "  --json             one JSON object per line\n";
    if (opt == "--count") return "  --count N          end after N lines\n";
    if (opt == "--full") return "  --full             never cut long texts\n";
    if (opt == "--quiet") return "  --quiet       print nothing when done\n";
    if (opt == "--verbose") return "  --verbose          say on standard error when the watching begins\n";
    return nullptr;
}

// Option lines with their texts in one column: the widest line's, when the
// lines of a verb come from both kinds.
std::string Aligned(const std::string &lines) {
    // Two passes are needed: the column is known only after the last line has been split, so the
    // rows are kept until then.
    std::vector<std::pair<std::string, std::string>> rows;  // option, text
    size_t column = 0;
    size_t start = 0;
    while (start < lines.size()) {
        // Every line must end with a newline. Without one nl would be npos, nl + 1 would wrap to 0
        // and the loop would start over without end.
        size_t nl = lines.find('\n', start);
        std::string line = lines.substr(start, nl - start);
        start = nl + 1;
        // The search starts behind the indent of two spaces and looks for two spaces in a row, so
        // the single space in "--as MODULE" does not split the option. For "  --as MODULE   act
        // as..." gap is 13 and text is 16; the --cmd line has its text at 21, so in the help of
        // call both texts start at 21.
        size_t gap = line.find("  ", 2);
        size_t text = gap == std::string::npos ? std::string::npos : line.find_first_not_of(' ', gap);
        // With both at the end of the line, the two substr calls below stay in range and the row
        // gets an empty text.
        if (text == std::string::npos) gap = text = line.size();  // an option without a text
        column = std::max(column, text);
        rows.emplace_back(line.substr(0, gap), line.substr(text));
    }
    std::string out;
    // The subtraction cannot wrap: opt.size() is the row's gap, which is at most its text
    // position, and column is the largest of those.
    for (const auto &[opt, text] : rows) out += opt + std::string(column - opt.size(), ' ') + text + "\n";
    return out;
}

// Verb must be a key of Verbs(), because at() throws otherwise. Main makes sure of it:
// ParseCommandLine has already looked up o.verb, and the argument of the help verb is checked with
// count() first.
void PrintVerbHelp(const std::string &verb) {
    const VerbInfo &v = Verbs().at(verb);
    Out().Printf("Usage: %s\n\n%s", v.usage, v.text);
    // Only help has an empty set; its text ends here, without the exit statuses.
    if (v.options.empty()) return;
    Out().Put("\nOptions:\n");
    // Taking --as is what tells the two kinds of verb apart. It decides the common block, the
    // wording of --verbose and the spacing of the --help line.
    bool engine = v.options.count("--as") != 0;
    std::string lines;
    if (engine) lines += kEngineOptions;
    for (const char *opt : {"--module", "--cmd", "--json", "--count", "--full", "--quiet", "--verbose"}) {
        // With --as, the --verbose line already came with kEngineOptions, so it is left out here
        // to avoid showing it twice.
        if (v.options.count(opt) && !(engine && std::strcmp(opt, "--verbose") == 0)) lines += OptionLine(opt);
    }
    // Added without looking at the set: the verbs that have options but no --as (monitor, list and
    // wait) all take --timeout. One that did not would need a check here.
    if (!engine) lines += "  --timeout S        give up every wait after S seconds (default 2)\n";
    lines += engine ? "  --help        this text\n" : "  --help             this text\n";
    Out().Put(Aligned(lines));
    Out().Put(
        "\nExit status: 0 done, 1 usage, 2 bus not reachable or name not available,\n"
        "3 refused by the library, 4 standard output not written.\n");
}

// The verb that MessagePrefix and Usage put into their messages; empty for none. ParseCommandLine
// sets it as soon as it reads a known verb, so "send --bogus" is reported as "zelctl: send:
// unknown option --bogus", while "--bogus send" fails before the verb is read and gets the plain
// "zelctl: ".
std::string g_verbForMessages;

// Splits at commas and refuses any empty item: "a,b" gives a and b, while "", "a," and "a,,b"
// return false. Items found before the empty one stay in *items, so a caller must not use the list
// after false.
bool ParseList(const std::string &word, std::vector<std::string> *items) {
    size_t start = 0;
    for (;;) {
        size_t comma = word.find(',', start);
        std::string item = word.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty()) return false;
        items->push_back(item);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Takes seconds above 0 and up to 86400, with fractions, and leaves *ms alone on failure. Rounding
// up keeps a tiny wait from becoming 0: 0.0001 s is 0.1 ms and gives 1. The upper limit makes
// 86400000 ms, which fits an int.
bool ParseTimeout(const std::string &word, int *ms) {
    // strtod sets errno on a range error but does not clear it on success, so an older error would
    // make a good number fail.
    errno = 0;
    char *end = nullptr;
    double s = std::strtod(word.c_str(), &end);
    // strtod also reads "inf" and "nan". A NaN would pass both comparisons with s, so isfinite has
    // to catch it.
    if (word.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(s) || s <= 0 || s > 86400) {
        return false;
    }
    *ms = static_cast<int>(std::ceil(s * 1000));
    return true;
}

// Fills o from argv; kExitDone to go on, -1 when help was printed, else a
// usage error's code.
// The options of every verb; which verb takes which is in Verbs(). The
// entry of 'h' is -h as well.
const option kOptions[] = {
    {"as", required_argument, nullptr, 1},
    {"timeout", required_argument, nullptr, 2},
    {"module", required_argument, nullptr, 3},
    {"cmd", required_argument, nullptr, 4},
    {"count", required_argument, nullptr, 5},
    {"replace", no_argument, nullptr, 6},
    {"verbose", no_argument, nullptr, 7},
    {"quiet", no_argument, nullptr, 8},
    {"json", no_argument, nullptr, 9},
    {"full", no_argument, nullptr, 10},
    {"version", no_argument, nullptr, 11},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Works in two passes, since options may come before the verb: the first only sorts words from
// options, the second checks each option and its value against the verb found. Prints no help
// itself: it sets *help, which the caller must have set to false, and returns kExitDone. Any other
// result is the code of a usage error already reported.
int ParseCommandLine(int argc, char **argv, Options *o, bool *help) {
    std::vector<std::pair<std::string, std::string>> given;  // option, value
    // The first word becomes the verb and later ones its arguments, wherever options stand between
    // them. An unknown verb is not yet put into g_verbForMessages, so that an option error met in
    // this pass does not point to the help of a verb that does not exist.
    auto word = [o](const char *w) {
        if (o->verb.empty()) {
            o->verb = w;
            if (Verbs().count(w)) g_verbForMessages = w;
        } else {
            o->args.push_back(w);
        }
    };
    using Kind = zel::tools::OptionReader::Kind;
    zel::tools::OptionReader reader(argc, argv, kOptions);
    for (Kind kind = reader.Next(); kind != Kind::kEnd; kind = reader.Next()) {
        switch (kind) {
        case Kind::kWord: word(reader.word()); break;
        case Kind::kEndOfOptions:
            // Words after "--" skip the reader, so even "--json" is an argument here, or the verb
            // if none came before.
            for (int i = reader.rest(); i < argc; i++) word(argv[i]);
            break;
        case Kind::kUnknown: return Usage("unknown option %s", reader.word());
        case Kind::kNoValue: return Usage("option --%s needs a value", reader.name());
        case Kind::kUnwantedValue: return Usage("option --%s takes no value", reader.name());
        case Kind::kOption:
            // The order given is kept, and it matters for repeats: with "--timeout 1 --timeout 5"
            // the last one wins, while the lists of repeated --module or --cmd options add up. A
            // flag has a null value, from which no std::string can be made, hence "".
            given.emplace_back(std::string("--") + reader.name(), reader.value() ? reader.value() : "");
            break;
        case Kind::kEnd: break;
        }
        // The break inside the switch leaves only the switch. Without this one the reader would go
        // on and read the words after "--" a second time, since rest() does not move it forward.
        if (kind == Kind::kEndOfOptions) break;
    }
    g_verbForMessages = o->verb;
    for (const auto &[name, value] : given) {
        if (name == "--help") *help = true;
        if (name == "--version") o->version = true;
        o->given.insert(name);
    }
    // --help and --version are complete without a verb. Main answers both before it looks at the
    // verb, so the empty one does not reach the calls of the Run functions.
    if (o->verb.empty()) {
        if (*help || o->version) return kExitDone;
        return Usage("no verb given");
    }
    auto verb = Verbs().find(o->verb);
    if (verb == Verbs().end()) {
        // Otherwise the hint would be to try "zelctl foo --help", which fails with the same
        // unknown verb.
        g_verbForMessages.clear();
        return Usage("unknown verb '%s'", o->verb.c_str());
    }
    for (const auto &[name, value] : given) {
        // These two go with every verb, but they do not switch off the checks of the others: "send
        // --timeout x --help" is still a usage error.
        if (name == "--help" || name == "--version") continue;
        if (verb->second.options.count(name) == 0) {
            return Usage("option %s does not apply to %s", name.c_str(), o->verb.c_str());
        }
        if (name == "--as") {
            if (ModuleId(value) < 0) return Usage("--as: no module named '%s'", value.c_str());
            // Whichever form of the name ModuleId accepted, o->as holds the short one.
            o->as = ModuleShortName(ModuleId(value));
        } else if (name == "--timeout") {
            if (!ParseTimeout(value, &o->timeoutMs)) {
                return Usage("--timeout: '%s' is not a number of seconds above 0", value.c_str());
            }
        } else if (name == "--module") {
            std::vector<std::string> items;
            if (!ParseList(value, &items)) return Usage("--module: '%s' is not a list of modules", value.c_str());
            for (const std::string &item : items) {
                int id = ModuleId(item);
                if (id < 0) return Usage("--module: no module named '%s'", item.c_str());
                o->modules.push_back(id);
            }
        } else if (name == "--cmd") {
            std::vector<std::string> items;
            if (!ParseList(value, &items)) return Usage("--cmd: '%s' is not a list of commands", value.c_str());
            for (const std::string &item : items) {
                uint32_t cmd = 0;
                if (!ParseU32(item, &cmd)) return Usage("--cmd: '%s' is not a command number", item.c_str());
                o->cmds.push_back(cmd);
            }
        } else if (name == "--count") {
            uint32_t n = 0;
            if (!ParseU32(value, &n) || n == 0) return Usage("--count: '%s' is not a count above 0", value.c_str());
            o->count = static_cast<long>(n);
        } else if (name == "--replace") {
            o->replace = true;
        } else if (name == "--verbose") {
            o->verbose = true;
        } else if (name == "--quiet") {
            o->quiet = true;
        } else if (name == "--json") {
            o->json = true;
        } else if (name == "--full") {
            o->full = true;
        }
    }
    return kExitDone;
}

// Answers whatever needs no Run function first: version, help, then the help verb. It returns the
// exit code without a final flush, which is left to FinishOutput.
int Main(int argc, char **argv) {
    Options o;
    bool help = false;
    int rc = ParseCommandLine(argc, argv, &o, &help);
    if (rc != kExitDone) return rc;
    // With both options given, --help wins. A verb beside --version is checked but not run.
    if (o.version && !help) {
        Out().Put("zelctl " ZEL_VERSION_STRING "\n");
        return kExitDone;
    }
    if (help) {
        if (o.verb.empty()) {
            Out().Put(kProgramHelp);
        } else {
            // This comes before the test for the help verb, so "zelctl help --help" shows the help
            // of help itself, while "zelctl help send" goes on to the branch below.
            PrintVerbHelp(o.verb);
        }
        return kExitDone;
    }
    if (o.verb == "help") {
        if (o.args.size() > 1) return Usage("help takes at most one verb");
        if (o.args.empty()) {
            Out().Put(kProgramHelp);
        } else if (Verbs().count(o.args[0]) == 0) {
            return Usage("unknown verb '%s'", o.args[0].c_str());
        } else {
            PrintVerbHelp(o.args[0]);
        }
        return kExitDone;
    }
    if (o.verb == "send") return RunSend(o);
    if (o.verb == "broadcast") return RunBroadcast(o);
    if (o.verb == "log") return RunLog(o);
    if (o.verb == "workday") return RunWorkday(o);
    if (o.verb == "monitor") return RunMonitor(o);
    if (o.verb == "call") return RunCall(o);
    if (o.verb == "wait") return RunWait(o);
    if (o.verb == "config") return RunConfig(o);
    if (o.verb == "wifi") return RunWifi(o);
    // ParseCommandLine lets through only keys of Verbs(), so list is the only verb left here. A
    // new verb without a line above would silently run as list.
    return RunList(o);
}

}  // namespace

// The one Output of the program, made at the first call. SilenceConsole changes the stream inside
// it, not the object, so a reference taken earlier stays good and the first write error is kept
// across the change.
zel::tools::Output &Out() {
    static zel::tools::Output out(stdout);
    return out;
}

// Flushes and turns lost output into an exit code. Only success is replaced: kExitDone becomes
// kExitOutput, while a run that failed for another reason keeps its own code. It may be called
// more than once, as the write error stays in Out() and the message is printed only the first
// time.
int FinishOutput(int code) {
    static bool told = false;  // once, however many ways the run ends
    if (!Out().Flush() && !told) {
        told = true;
        Fail(kExitOutput, "standard output cannot be written: %s", std::strerror(Out().error()));
        std::fflush(stderr);
    }
    return Out().error() != 0 && code == kExitDone ? kExitOutput : code;
}

// Sends everything written to descriptor 1 to /dev/null, except what goes through Out(), which
// moves to a private copy of the real standard output. Code that prints to stdout by itself is
// silenced this way without being changed. If a step before the switch fails, the function returns
// with Out() and descriptor 1 still as they were.
void SilenceConsole() {
    Out().Flush();
    // The copy gets a number of 3 or more, so it cannot land on a standard descriptor that happens
    // to be closed, and it is not passed on to a program started with exec.
    int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Either call can fail alone, so each descriptor is closed only if it was opened.
    if (saved < 0 || null < 0) {
        if (saved >= 0) ::close(saved);
        if (null >= 0) ::close(null);
        return;
    }
    // From here the stream owns saved. It is not closed in this function, because Out() goes on
    // writing through it.
    FILE *out = ::fdopen(saved, "w");
    if (out == nullptr) {
        ::close(saved);
        ::close(null);
        return;
    }
    // Use flushes the old stream first, so it has to come before dup2: text still buffered in
    // stdout would otherwise end up in /dev/null.
    Out().Use(out);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

// Gives "zelctl: send: " once the verb is known and "zelctl: " before that.
std::string MessagePrefix() {
    return g_verbForMessages.empty() ? std::string("zelctl: ") : "zelctl: " + g_verbForMessages + ": ";
}

namespace {
// Cuts a message to 2047 characters; vsnprintf ends it with a zero either way. It uses up ap, so
// the caller may only call va_end on it afterwards.
std::string Formatted(const char *fmt, va_list ap) {
    char buf[2048];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    return buf;
}
}  // namespace

// Prints one line to standard error and hands code back, so that a caller can report and leave in
// one statement: return Fail(...). Standard error keeps the message out of the results and reaches
// the user even when standard output is broken, which FinishOutput relies on.
int Fail(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = Formatted(fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s%s\n", MessagePrefix().c_str(), text.c_str());
    return code;
}

// Like Fail, but always with kExitUsage and with a second line naming the help to read: "zelctl
// send --help" when the verb is known, else "zelctl --help". ParseCommandLine returns this result
// directly, and Main stops on it because it is not kExitDone.
int Usage(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = Formatted(fmt, ap);
    va_end(ap);
    std::string help = g_verbForMessages.empty() ? "zelctl --help" : "zelctl " + g_verbForMessages + " --help";
    std::fprintf(stderr, "%s%s\nTry '%s'.\n", MessagePrefix().c_str(), text.c_str(), help.c_str());
    return kExitUsage;
}

}  // namespace zelctl

// The argument is evaluated first, so all the work of Main is done when FinishOutput flushes. An
// exception that gets this far skips FinishOutput and ends the program with a message and
// kExitUnavailable instead of a call to std::terminate.
int main(int argc, char **argv) {
    // Before anything opens a descriptor: a closed standard output must not
    // become the bus connection's socket.
    try {
        return zelctl::FinishOutput(zelctl::Main(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zelctl: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "zelctl: unexpected failure\n");
    }
    return zelctl::kExitUnavailable;
}
