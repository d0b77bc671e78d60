// The bash completion of zelctl and zel-logview, sourced by a real bash with
// nothing else loaded: what it offers at a place of a command line
// (COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY read), and
// that its verbs, options and module names are those of the programs' help
// and of the module table.
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zel_test.h"

namespace zel::test {
namespace {

// A word quoted for bash.
std::string Quoted(const std::string &word) {
    // Between single quotes bash takes every character as it stands, so the quote itself is the
    // one character that needs work: the string is closed, an escaped quote is added and the
    // string is opened again. The word it's becomes 'it'\''s'. Quoting nests, which Complete
    // relies on when it quotes words into a script and then the whole script.
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What a command prints on standard output; its exit code in *code.
std::string Output(const std::string &command, int *code = nullptr) {
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen: " << command;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // pclose gives a wait status, not an exit code. A shell ended by a signal has no exit code and
    // is reported as -1, which no normal exit can produce.
    int status = ::pclose(p);
    if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// COMPREPLY of function for the words, the cursor in the last one.
std::set<std::string> Complete(const std::string &file, const std::string &function,
                               const std::vector<std::string> &words) {
    // With set -u, a completion function that reads an unset variable fails instead of quietly
    // seeing an empty text. Exit code 3 marks a file that could not be sourced.
    std::string script = "set -u; source " + Quoted(file) + " || exit 3; COMP_WORDS=(";
    for (const std::string &w : words) script += Quoted(w) + " ";
    // COMP_CWORD counts from 0, so the last of three words is 2; words must not be empty, or
    // size() - 1 wraps. An empty COMPREPLY still makes printf write one blank line, which the loop
    // below drops.
    script +=
        "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; " + function + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    int code = -1;
    // Standard error is merged into the text, so a complaint from bash becomes part of the reply
    // and breaks the comparison even when the exit code is 0.
    std::string out = Output("bash --norc --noprofile -c " + Quoted(script) + " 2>&1", &code);
    EXPECT_EQ(0, code) << out;
    std::set<std::string> reply;
    for (const std::string &line : Lines(out)) {
        if (!line.empty()) reply.insert(line);
    }
    return reply;
}

// The short names of the module table, in its order.
std::vector<std::string> TableNames() {
    const std::string table = ReadFile(ZEL_MODULE_TABLE);
    std::vector<std::string> names;
    std::regex row("X\\(MODULE_[A-Z_]+, \"([A-Za-z_]+)\"\\)");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

// The names a completion file lists in its variable of module names.
std::vector<std::string> FileNames(const std::string &file, const std::string &variable) {
    // The variable is expanded without quotes, so bash splits its value at blanks and printf
    // writes one name per line. The order is kept, since the caller compares it with the order of
    // the module table.
    std::string out =
        Output("bash --norc --noprofile -c " + Quoted("source " + Quoted(file) + "; printf '%s\\n' $" + variable));
    std::vector<std::string> names;
    for (const std::string &line : Lines(out)) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

const std::string kZelctl = ZEL_COMPLETION_DIR "/zelctl";
const std::string kLogview = ZEL_COMPLETION_DIR "/zel-logview";

TEST(Completion, ZelctlOffersVerbsModulesAndSettingsInPlace) {
    struct Case {
        std::vector<std::string> words;
        std::set<std::string> reply;
    };
    // The last word is the one being completed; an empty one stands for a cursor after a blank.
    // For a comma list the reply holds the whole word, as bash replaces all of it: "alarm,pl" must
    // give "alarm,player", not "player".
    const std::vector<Case> cases = {
        {{"zelctl", "w"}, {"wait", "wifi", "workday"}},
        {{"zelctl", "--timeout", "3", "se"}, {"send"}},
        {{"zelctl", "send", "al"}, {"alarm"}},
        {{"zelctl", "--as", "wi"}, {"wifi", "wifiDemo", "wirelessTest", "wirelessTestDemo"}},
        {{"zelctl", "call", "--as", "ota", "contr"}, {"controller"}},
        {{"zelctl", "call", "controller", "0x1"}, {}},
        {{"zelctl", "broadcast", "alarm,pl"}, {"alarm,player"}},
        {{"zelctl", "broadcast", "a"}, {"all", "alarm"}},
        {{"zelctl", "monitor", "--module", "skins,log"}, {"skins,logCtrl"}},
        {{"zelctl", "monitor", "--cmd", ""}, {}},
        {{"zelctl", "wait", "alarm", "pla"}, {"player"}},
        {{"zelctl", "log", "alarm", ""}, {"on", "off", "file", "level", "udp"}},
        {{"zelctl", "log", "alarm", "file", ""}, {"on", "off"}},
        {{"zelctl", "log", "alarm", "udp", ""}, {"off"}},
        {{"zelctl", "config", ""}, {"get", "set", "remove", "save", "reload"}},
        {{"zelctl", "config", "save", "sk"}, {"skins"}},
        {{"zelctl", "config", "get", "sk"}, {}},
        {{"zelctl", "wifi", ""}, {"on", "off"}},
        {{"zelctl", "help", "co"}, {"config"}},
        {{"zelctl", "list", "--j"}, {"--json"}},
        {{"zelctl", "--v"}, {"--verbose", "--version"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(c.reply, Complete(kZelctl, "_zelctl", c.words));
    }
}

// The verbs and each verb's options are the program's: what its help names.
TEST(Completion, ZelctlVerbsAndOptionsAreThoseOfItsHelp) {
    const std::string help = Output(HelperCommand(ZEL_ZELCTL, {"--help"}));
    size_t verbs = help.find("Verbs:\n");
    size_t options = help.find("Options:\n");
    // A missing "Verbs:" heading gives npos, which is below nothing, so this stops the test before
    // substr could throw. It also keeps options - verbs from wrapping when the headings are in the
    // other order.
    ASSERT_LT(verbs, options) << help;
    std::set<std::string> helpVerbs;
    for (const std::string &line : Lines(help.substr(verbs, options - verbs))) {
        std::string verb;
        // A verb's line is indented by exactly two blanks; deeper lines continue a description and
        // headings have no indent. The first word after the indent is the verb.
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ' && (std::istringstream(line) >> verb)) {
            helpVerbs.insert(verb);
        }
    }
    EXPECT_EQ(helpVerbs, Complete(kZelctl, "_zelctl", {"zelctl", ""}));
    // "help" is offered as a verb but not as its own argument. Erasing it here also leaves it out
    // of the loop over each verb's options.
    helpVerbs.erase("help");
    EXPECT_EQ(helpVerbs, Complete(kZelctl, "_zelctl", {"zelctl", "help", ""}));
    for (const std::string &verb : helpVerbs) {
        SCOPED_TRACE(verb);
        std::set<std::string> expected = OptionsIn(Output(HelperCommand(ZEL_ZELCTL, {verb, "--help"})));
        // Every verb must offer --help, whether or not its own help text lists it; inserting it
        // twice changes nothing in a set.
        expected.insert("--help");
        EXPECT_EQ(expected, Complete(kZelctl, "_zelctl", {"zelctl", verb, "--"}));
    }
    // Before a verb: every option.
    EXPECT_EQ(OptionsIn(help), Complete(kZelctl, "_zelctl", {"zelctl", "--"}));
}

TEST(Completion, LogviewOffersOptionsLevelsAndModules) {
    struct Case {
        std::vector<std::string> words;
        std::set<std::string> reply;
    };
    const std::vector<Case> cases = {
        {{"zel-logview", "--j"}, {"--json"}},
        {{"zel-logview", "--level", "error,w"}, {"error,warn"}},
        {{"zel-logview", "--level", "d"}, {"debug", "devp"}},
        {{"zel-logview", "--module", "alarm,voi"}, {"alarm,voice_engine"}},
        {{"zel-logview", "--port", ""}, {}},
        {{"zel-logview", "--bind", "0"}, {"0.0.0.0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(c.reply, Complete(kLogview, "_zel_logview", c.words));
    }
    const std::string help = Output(HelperCommand(ZEL_LOGVIEW, {"--help"}));
    EXPECT_EQ(OptionsIn(help), Complete(kLogview, "_zel_logview", {"zel-logview", "--"}));
}

TEST(Completion, ModuleNamesAreTheModuleTables) {
    const std::vector<std::string> table = TableNames();
    // The fixed count catches a row the regular expression fails to match, which would otherwise
    // shorten the expected list unnoticed. The comparisons below are of vectors, so order and
    // repeats count too.
    ASSERT_EQ(24u, table.size());
    EXPECT_EQ(table, FileNames(kZelctl, "_zelctl_modules"));
    EXPECT_EQ(table, FileNames(kLogview, "_zel_logview_modules"));
}

// Sourcing registers the function for the program's name.
TEST(Completion, SourcingRegistersTheFunctions) {
    for (const auto &[file, program, function] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {kZelctl, "zelctl", "_zelctl"}, {kLogview, "zel-logview", "_zel_logview"}}) {
        std::string out =
            Output("bash --norc --noprofile -c " + Quoted("source " + Quoted(file) + "; complete -p " + program));
        EXPECT_EQ("complete -F " + function + " " + program + "\n", out);
    }
}

}  // namespace
}  // namespace zel::test
