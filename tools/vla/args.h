/*
 * args.h -- the one argument reader of every `vla` command: a table of
 * options per command, read in order (create's file options apply to the
 * inputs after them), with `--opt=value`, `--opt value`, `-xVALUE`,
 * bundled flags (`-ek`), `--` ending the options, and errors worded one
 * way.  Errors are thrown as UsageError; VlaMain reports them.
 */
#ifndef VELLUM_TOOLS_VLA_ARGS_H
#define VELLUM_TOOLS_VLA_ARGS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vla {

/* A wrong command line: exit code 2 and a pointer to the help. */
struct UsageError {
    std::string message;
};

/* A command that could not be done: exit code 1. */
struct Failure {
    std::string message;
};

/* One option of a command.  `id` is the command's own; kHelpOption is
 * answered by every command. */
struct OptionDef {
    int id;
    char shortName;       /* 0: none */
    const char *longName; /* without the dashes; NULL: none */
    bool takesValue;
};

enum { kHelpOption = -1 };

/* What the reader found next: an option (with its value when it takes
 * one) or an operand. */
struct ArgToken {
    bool operand = false;
    int id = 0;
    std::string value;   /* the option's value, or the operand */
    std::string spelled; /* the option as written ("-m", "--method") */
};

class ArgReader {
public:
    ArgReader(const std::vector<std::string> &words, const OptionDef *options, size_t count)
        : words_(words), options_(options), count_(count)
    {
    }

    /* The next token; false at the end.  Throws UsageError. */
    bool Next(ArgToken *token)
    {
        *token = ArgToken();
        if (!bundle_.empty())
            return Short(token);
        if (next_ >= words_.size())
            return false;
        const std::string &word = words_[next_++];
        if (!optionsDone_ && word == "--") {
            optionsDone_ = true;
            return Next(token);
        }
        if (optionsDone_ || word.size() < 2 || word[0] != '-') {
            token->operand = true;
            token->value = word;
            return true;
        }
        if (word[1] != '-') {
            bundle_ = word.substr(1);
            return Short(token);
        }
        size_t equals = word.find('=');
        std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionDef *option = FindLong(name);
        token->spelled = "--" + name;
        if (option == NULL)
            throw UsageError{"unknown option '" + token->spelled + "'"};
        token->id = option->id;
        if (!option->takesValue) {
            if (equals != std::string::npos)
                throw UsageError{"option '" + token->spelled + "' takes no value"};
            return true;
        }
        if (equals != std::string::npos) {
            token->value = word.substr(equals + 1);
        } else if (next_ < words_.size()) {
            token->value = words_[next_++];
        } else {
            throw UsageError{"option '" + token->spelled + "' needs a value"};
        }
        return true;
    }

private:
    bool Short(ArgToken *token)
    {
        char letter = bundle_[0];
        bundle_.erase(0, 1);
        token->spelled = std::string("-") + letter;
        const OptionDef *option = NULL;
        if (letter == 'h')
            option = &kHelp;
        for (size_t i = 0; option == NULL && i < count_; i++)
            if (options_[i].shortName == letter)
                option = &options_[i];
        if (option == NULL)
            throw UsageError{"unknown option '" + token->spelled + "'"};
        token->id = option->id;
        if (!option->takesValue)
            return true;
        if (!bundle_.empty()) {
            token->value = bundle_;
            bundle_.clear();
        } else if (next_ < words_.size()) {
            token->value = words_[next_++];
        } else {
            throw UsageError{"option '" + token->spelled + "' needs a value"};
        }
        return true;
    }

    const OptionDef *FindLong(const std::string &name) const
    {
        if (name == "help")
            return &kHelp;
        for (size_t i = 0; i < count_; i++)
            if (options_[i].longName != NULL && name == options_[i].longName)
                return &options_[i];
        return NULL;
    }

    static constexpr OptionDef kHelp = {kHelpOption, 'h', "help", false};
    std::vector<std::string> words_;
    const OptionDef *options_;
    size_t count_;
    size_t next_ = 0;
    std::string bundle_;
    bool optionsDone_ = false;
};

/* A whole number (decimal, or 0x hexadecimal) for `option`. */
inline uint64_t ParseNumber(const std::string &text, const std::string &option)
{
    uint64_t value = 0;
    size_t at = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at >= text.size())
        throw UsageError{"invalid value '" + text + "' for " + option + ": not a number"};
    for (; at < text.size(); at++) {
        char c = text[at];
        int digit = c >= '0' && c <= '9' ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
        if (digit < 0 || value > (UINT64_MAX - (uint64_t)digit) / (uint64_t)base)
            throw UsageError{"invalid value '" + text + "' for " + option + ": not a number"};
        value = value * (uint64_t)base + (uint64_t)digit;
    }
    return value;
}

/* The error for a value outside the choices, naming them. */
inline UsageError BadChoice(const std::string &value, const std::string &option,
                            const std::vector<std::string> &choices)
{
    std::string list;
    for (size_t i = 0; i < choices.size(); i++)
        list += (i ? ", " : "") + choices[i];
    return UsageError{"invalid value '" + value + "' for " + option + " (choose from " + list + ")"};
}

} // namespace vla

#endif
