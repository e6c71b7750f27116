// The command tree of the program: nested commands with persistent and local typed flags,
// argument checks, pre-run hooks, generated help and usage, the `help` and `completion`
// commands and the version flag. Each package builds its own Command records; the root runs
// them with Execute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace zorv::base {
class SecondSignalExit;
}  // namespace zorv::base

namespace zorv::base::cli {

class Command;
class FlagValue;

// One flag: its name, optional one-letter short form, help text, default and current value.
class Flag {
 public:
  Flag(std::string name, std::string shorthand, std::string usage,
       std::unique_ptr<FlagValue> value);
  ~Flag();
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  const std::string& name() const { return name_; }
  const std::string& shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  // The default as help shows it ("info", "10m0s", "[**/*.xml]").
  const std::string& default_text() const { return default_text_; }
  // The kind of value: "string", "bool", "int", "float", "duration", "strings", "stringArray".
  std::string_view type_name() const;
  // True once the command line (or Set) gave the flag a value.
  bool changed() const { return changed_; }
  bool hidden() const { return hidden_; }
  bool required() const { return required_; }
  // Boolean flags take no value after them ("--b" means true).
  bool is_bool() const;
  // Whether the default is the value's zero form, which help does not show.
  bool default_is_zero() const;

  // The current value as text, in the same form as default_text().
  std::string ValueText() const;
  // Parses `value` into the bound variable and marks the flag changed. On a bad value the error
  // is the parser's ("strconv.ParseInt: parsing \"x\": invalid syntax").
  Result<void> Set(std::string_view value);

  // The command refuses to run unless this flag was given.
  Flag& MarkRequired() {
    required_ = true;
    return *this;
  }
  // Left out of help and completion; still accepted.
  Flag& MarkHidden() {
    hidden_ = true;
    return *this;
  }

 private:
  std::string name_, shorthand_, usage_, default_text_;
  std::unique_ptr<FlagValue> value_;
  bool changed_ = false;
  bool hidden_ = false;
  bool required_ = false;
};

// The flags a command defines at one level (local, or persistent). Each definition binds a
// variable, stores the default into it at once, and returns the flag for further marking.
// `shorthand` is "" or one character. Names must be unique within the set.
class FlagSet {
 public:
  Flag& String(std::string* var, std::string_view name, std::string_view shorthand,
               std::string_view default_value, std::string_view usage);
  Flag& Bool(bool* var, std::string_view name, std::string_view shorthand, bool default_value,
             std::string_view usage);
  // An integer taken as Go's ParseInt with base 0 ("010" is 8, "0x10", "1_000").
  Flag& Int(int64_t* var, std::string_view name, std::string_view shorthand, int64_t default_value,
            std::string_view usage);
  Flag& Float(double* var, std::string_view name, std::string_view shorthand, double default_value,
              std::string_view usage);
  // A duration in Go's text ("1h30m", "300ms"; a bare number other than 0 is an error).
  Flag& Duration(std::chrono::nanoseconds* var, std::string_view name, std::string_view shorthand,
                 std::chrono::nanoseconds default_value, std::string_view usage);
  // A list: each use splits its value as one CSV record and appends the items; the first use
  // replaces the default.
  Flag& StringSlice(std::vector<std::string>* var, std::string_view name,
                    std::string_view shorthand, std::vector<std::string> default_value,
                    std::string_view usage);
  // A list: each use appends its value whole (commas kept); the first use replaces the default.
  Flag& StringArray(std::vector<std::string>* var, std::string_view name,
                    std::string_view shorthand, std::vector<std::string> default_value,
                    std::string_view usage);

  // The flag of that name in this set, or nullptr.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char shorthand) const;
  // The flags in definition order.
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::string_view name, std::string_view shorthand, std::string_view usage,
            std::unique_ptr<FlagValue> value);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The positional arguments a command's functions receive (flags removed, words after "--"
// included).
using Args = std::vector<std::string>;
// A run, pre-run or persistent pre-run function. `ctx` is the run's root context; an error ends
// the program with "Error: ".
using RunFunc = std::function<Result<void>(const Context& ctx, Command& cmd, const Args& args)>;
// Checks the positional arguments before any hook runs.
using ArgsValidator = std::function<Result<void>(const Command& cmd, const Args& args)>;

// Any arguments.
ArgsValidator ArbitraryArgs();
// None: a word is reported as "unknown command %q for %q".
ArgsValidator NoArgs();
// "accepts %d arg(s), received %d".
ArgsValidator ExactArgs(int n);
// "requires at least %d arg(s), only received %d".
ArgsValidator MinimumNArgs(int n);
// "accepts at most %d arg(s), received %d".
ArgsValidator MaximumNArgs(int n);
// "accepts between %d and %d arg(s), received %d".
ArgsValidator RangeArgs(int min, int max);

// The payload of an error that ends the program with a status of its own: Execute prints
// nothing for it (the command has said what it had to) and returns `status`.
struct ExitStatus {
  int status = 1;
};
// An error that makes Execute return `status` silently.
Error Exit(int status);

// A command of that use line and short text whose rest `build` adds when a run, help or
// completion reaches it (Command::SetDeferred).
std::unique_ptr<Command> NewDeferredCommand(std::string use, std::string short_text,
                                            std::function<void(Command&)> build);

// What a command does with its usage text when it fails.
enum class Usage { shown, silenced };

// A node of the command tree. Build it, add its flags and sub-commands, then (on the root)
// call Execute. The setters return the command so that records read as one expression.
class Command {
 public:
  // `use` is the use line; its first word is the command's name ("upload <source>...").
  explicit Command(std::string use);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& SetShort(std::string text);
  Command& SetLong(std::string text);
  Command& SetExample(std::string text);
  Command& SetAliases(std::vector<std::string> aliases);
  // Hidden commands work but are left out of help and completion.
  Command& SetHidden();
  // Gives the command the --version/-v flag, printing "<name> version <version>".
  Command& SetVersion(std::string version);
  Command& SetRun(RunFunc run);
  Command& SetPreRun(RunFunc pre_run);
  // Runs before the pre-run and run of this command and of every command beneath it, unless a
  // command nearer to the one selected has a persistent pre-run of its own.
  Command& SetPersistentPreRun(RunFunc hook);
  // Without a validator a command takes any arguments, except that the root refuses an
  // unknown command word.
  Command& SetArgs(ArgsValidator validator);
  // Usage::silenced: on any error (flag errors too) only the "Error: " line is printed.
  Command& SetUsage(Usage usage);
  // While this command's hooks and run function run, an interrupt or terminate signal cancels
  // the context they receive instead of ending the process, so the run can finish its work in
  // order. Without it a signal ends the process at once. Every signal after the first also goes
  // to `second` when given, which the run may arm to end the process at once.
  Command& SetCancelOnSignals(std::shared_ptr<SecondSignalExit> second = nullptr);

  // Adds a sub-command and returns it.
  Command& AddCommand(std::unique_ptr<Command> sub);

  // Leaves the rest of the record (long text, example, flags, hooks, sub-commands) to `build`,
  // which runs the first time a run, help or completion reaches the command, so that a run
  // builds only the branch of the tree it takes. The use line, short text, aliases and hidden
  // mark are set before: listing a command among its siblings reads only them.
  Command& SetDeferred(std::function<void(Command&)> build);

  // Flags of this command only.
  FlagSet& Flags() {
    Build();
    return local_;
  }
  // Flags of this command that every command beneath it accepts too.
  FlagSet& PersistentFlags() {
    Build();
    return persistent_;
  }

  // The flag of that name as this command sees it: its own, then the persistent flags of its
  // ancestors, nearest first; nullptr when there is none.
  Flag* LookupFlag(std::string_view name) const;
  // Whether the flag of that name (as LookupFlag finds it) was given.
  bool Changed(std::string_view name) const;

  std::string Name() const;
  // The names from the root down, separated by blanks ("zorv cov upload").
  std::string CommandPath() const;
  // The command path with the rest of the use line, plus " [flags]" when it has flags.
  std::string UseLine() const;
  const std::string& Short() const { return short_; }
  const std::string& Long() const {
    Build();
    return long_;
  }
  const std::vector<std::string>& Aliases() const { return aliases_; }
  bool Hidden() const { return hidden_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  // Sub-commands sorted by name.
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const {
    Build();
    return !commands_.empty();
  }
  // A command with a run function.
  bool Runnable() const {
    Build();
    return static_cast<bool>(run_);
  }

  // The help text (description, then usage) and the usage text alone.
  std::string HelpText();
  std::string UsageText();

  // In the running command: the number of positional arguments before "--", or -1 when the
  // command line had no "--".
  int ArgsLenAtDash() const { return args_len_at_dash_; }
  // Every argument after the program name, as Execute received them.
  const Args& ProgramArgs() const;

  // Runs the command line `args` (without the program name) on this root: finds the command,
  // parses its flags, checks arguments, runs its hooks and run function, and prints help,
  // usage and errors. Returns the exit status (0, or 1 on an error).
  int Execute(const Args& args);

 private:
  friend class Executor;

  // Runs the deferred part of the record, once. Reading a record is building it, so this is
  // allowed on a const command.
  void Build() const {
    if (deferred_) BuildDeferred();
  }
  void BuildDeferred() const;

  std::string use_, short_, long_, example_, version_;
  std::vector<std::string> aliases_;
  bool hidden_ = false;
  Usage usage_ = Usage::shown;
  bool cancel_on_signals_ = false;
  std::shared_ptr<SecondSignalExit> second_signal_;
  RunFunc run_, pre_run_, persistent_pre_run_;
  ArgsValidator args_;
  FlagSet local_, persistent_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  int args_len_at_dash_ = -1;
  Args program_args_;
  bool help_requested_ = false;
  bool version_requested_ = false;
  // Set on the root once the help and version flags and the default commands are in place.
  bool defaults_added_ = false;
  mutable std::function<void(Command&)> deferred_;
};

}  // namespace zorv::base::cli
