// The command lines of zelctl and zel-logview, read with getopt_long from an
// option table, word by word in the order given. Both tools keep rules of
// their own that getopt_long alone would loosen, so the reader holds them:
// - a long option is its whole name: getopt_long would also take an
//   unambiguous abbreviation (--verb for --verbose), which a script could
//   come to rely on and a later option would break;
// - the one short option is -h, as a word of its own: any other word with a
//   single '-' ("-0x8", "-" for standard input, "-hx") is a word, which the
//   tool takes or refuses;
// - nothing is printed: each tool words its own usage messages.
// A value that follows its option as the next word is that word, whatever
// it looks like ("--as -h", "--count --").
#ifndef ZEL_TOOLS_TOOL_OPTIONS_H
#define ZEL_TOOLS_TOOL_OPTIONS_H

#include <getopt.h>

#include <cstring>

namespace zel::tools {

class OptionReader {
public:
    enum class Kind {
        kEnd,            // no word left
        kWord,           // a word that is no option
        kEndOfOptions,   // "--"
        kOption,         // an option of the table: id(), name(), value()
        kUnknown,        // "--NAME" or "--NAME=..." with a NAME not in the table
        kNoValue,        // an option that takes a value, as the last word
        kUnwantedValue,  // "--NAME=..." for an option that takes none
    };

    // table: getopt_long's, ending with an entry of zeros; the entry whose val
    // is 'h' is also the short option -h.
    OptionReader(int argc, char **argv, const option *table) : argc_(argc), argv_(argv), table_(table) {
        optind = 1;
        opterr = 0;
    }

    // Reads the next word, and its value's word when it takes one.
    Kind Next() {
        entry_ = nullptr;
        value_ = nullptr;
        if (optind >= argc_) return Kind::kEnd;
        const int at = optind;
        word_ = argv_[at];
        if (std::strcmp(word_, "--") == 0) {
            optind = at + 1;
            return Kind::kEndOfOptions;
        }
        if (std::strncmp(word_, "--", 2) == 0) {
            entry_ = Named(word_ + 2, std::strcspn(word_ + 2, "="));
        } else if (std::strcmp(word_, "-h") == 0) {
            entry_ = WithId('h');
        }
        if (entry_ == nullptr) {
            optind = at + 1;
            return std::strncmp(word_, "--", 2) == 0 ? Kind::kUnknown : Kind::kWord;
        }
        // "+": the words stay in their order; ":": a missing value is told apart.
        const int c = getopt_long(argc_, argv_, "+:h", table_, nullptr);
        if (c == ':') return Kind::kNoValue;
        if (c == '?') return Kind::kUnwantedValue;  // the name is known: it was its '='
        if (c != entry_->val) {
            optind = at + 1;  // not reached: getopt_long found the entry found above
            return Kind::kUnknown;
        }
        value_ = optarg;
        return Kind::kOption;
    }

    // The word read last: the option's own word for an option.
    const char *word() const { return word_; }
    // The option's entry in the table (kOption, kNoValue, kUnwantedValue).
    int id() const { return entry_->val; }
    const char *name() const { return entry_->name; }
    // The option's value; null for one that takes none.
    const char *value() const { return value_; }
    // The index in argv of the first word not read: after "--", the words.
    int rest() const { return optind; }

private:
    const option *Named(const char *name, size_t len) const {
        for (const option *o = table_; o->name != nullptr; o++) {
            if (std::strlen(o->name) == len && std::strncmp(o->name, name, len) == 0) return o;
        }
        return nullptr;
    }
    const option *WithId(int id) const {
        for (const option *o = table_; o->name != nullptr; o++) {
            if (o->val == id) return o;
        }
        return nullptr;
    }

    const int argc_;
    char **const argv_;
    const option *const table_;
    const char *word_ = nullptr;
    const option *entry_ = nullptr;
    const char *value_ = nullptr;
};

}  // namespace zel::tools

#endif  // ZEL_TOOLS_TOOL_OPTIONS_H
