/*
 * Implements a tree of commands, each with flags, hooks and sub-commands. Execute adds the default
 * help, completion and version entries, then walks the words down to the named command, building
 * deferred commands on the way. It then parses that command's merged flags and runs, in order, its
 * validator, its hooks and its run function, printing help, usage or the error as the outcome
 * requires. Flag values reach caller-owned variables through FlagValue subclasses. Help text,
 * suggestions for mistyped commands and the hidden "__complete" protocol behind the generated
 * shell scripts all read the same tree through Executor.
 */
#include "base/cli.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "base/fmt.h"
#include "base/out.h"
#include "base/parse.h"
#include "base/signal.h"
#include "base/strings.h"

namespace zorv::base::cli {

// ---------------------------------------------------------------------------------------------
// Flag values

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The type name help shows after the flag when the usage text gives no back-quoted value name,
  // for example "int" for IntValue.
  virtual std::string_view Type() const = 0;
  // Parses `text` and stores the result in the caller's variable; ParseFlags wraps any failure
  // with the flag's name and the offending value.
  virtual Result<void> Set(std::string_view text) = 0;
  // Flag calls this once at construction to record the default shown in help, and again whenever
  // help or completion needs the current value.
  virtual std::string Text() const = 0;
  // The value a flag takes when given without one ("--b"), or "" when it needs one.
  virtual std::string_view NoValueDefault() const { return ""; }
  // Whether `text` is the value's zero form, which help leaves out.
  virtual bool IsZeroText(std::string_view text) const = 0;
};

namespace {

// One CSV field as Go's encoding/csv writer quotes it.
std::string CsvField(const std::string& field) {
  bool quote = false;
  if (!field.empty()) {
    // A field is quoted when it holds a comma, a quote, CR or LF, starts with a space or tab, or
    // is the two-character field \.; for example a,b becomes "a,b", while an empty field is never
    // quoted.
    quote = field == "\\." || field.find_first_of(",\"\r\n") != std::string::npos ||
            field[0] == ' ' || field[0] == '\t';
  }
  if (!quote) return field;
  std::string s = "\"";
  // Each inner quote is doubled, so the field say "x" is written as "say ""x""".
  for (char c : field) {
    if (c == '"') s += '"';
    s += c;
  }
  s += '"';
  return s;
}

// Formats the list as a bracketed CSV record, e.g. {"a", "b,c"} gives [a,"b,c"]; an empty list
// gives [], which ListValue::IsZeroText treats as the zero form.
std::string ListText(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += CsvField(items[i]);
  }
  s += ']';
  return s;
}

Error CsvError(int line, size_t column, std::string_view what) {
  // The column is a 1-based byte offset from the start of the current line, and the error's kind
  // is invalid.
  return Error(Sprintf("parse error on line %d, column %d: %s", line, column, what),
               ErrorKind::invalid);
}

// Reads the first record of `text` as Go's csv.Reader does with its default settings.
Result<std::vector<std::string>> ReadCsvRecord(std::string_view text) {
  size_t pos = 0;
  int line = 1;
  // Empty lines before the record are skipped.
  while (pos < text.size() && (text[pos] == '\n' || text.substr(pos, 2) == "\r\n")) {
    pos += text[pos] == '\n' ? 1 : 2;
    ++line;
  }
  // A text made only of line breaks has no record and fails with kind eof; ListValue::Set never
  // passes an empty text here, but "\n" would reach this.
  if (pos >= text.size()) return Fail("EOF", ErrorKind::eof);
  std::vector<std::string> fields;
  // line_start moves to just after each line break inside a quoted field, so that column = pos -
  // line_start + 1 stays relative to the current line.
  size_t line_start = pos;
  while (true) {
    std::string field;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      while (true) {
        if (pos >= text.size()) {
          return Fail(
              CsvError(line, pos - line_start + 1, "extraneous or missing \" in quoted-field"));
        }
        char c = text[pos];
        // A doubled quote inside a quoted field stands for one quote; a single quote closes the
        // field.
        if (c == '"') {
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            field += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        // A line break inside quotes stays in the field but advances the line count, so later
        // errors report the right line.
        if (c == '\n') {
          ++line;
          line_start = pos + 1;
        }
        // A CR directly before LF inside quotes is dropped, turning CRLF into LF in the field's
        // value.
        if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
          ++pos;
          continue;
        }
        field += c;
        ++pos;
      }
      // After the closing quote only a comma, a line break or the end may follow: the text "a"b
      // fails at column 4, the position of b.
      if (pos < text.size() && text[pos] != ',' && text[pos] != '\n' &&
          text.substr(pos, 2) != "\r\n") {
        return Fail(
            CsvError(line, pos - line_start + 1, "extraneous or missing \" in quoted-field"));
      }
    } else {
      // An unquoted field runs up to the next comma or line break, and any quote inside it fails:
      // a"b fails at column 2.
      while (pos < text.size() && text[pos] != ',' && text[pos] != '\n' &&
             text.substr(pos, 2) != "\r\n") {
        if (text[pos] == '"') {
          return Fail(CsvError(line, pos - line_start + 1, "bare \" in non-quoted field"));
        }
        field += text[pos++];
      }
    }
    fields.push_back(std::move(field));
    // A trailing comma starts one more, empty field, so "a," reads as {"a", ""}.
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      continue;
    }
    // Only the first record is read, and anything after its line break is ignored: "a\nb" gives
    // {"a"}.
    return fields;
  }
}

class StringValue : public FlagValue {
 public:
  // Only the pointer is kept, so the variable must outlive the flag set; every subclass below
  // writes through the caller's variable the same way.
  explicit StringValue(std::string* v) : v_(v) {}
  std::string_view Type() const override { return "string"; }
  Result<void> Set(std::string_view text) override {
    *v_ = std::string(text);
    return {};
  }
  std::string Text() const override { return *v_; }
  bool IsZeroText(std::string_view text) const override { return text.empty(); }

 private:
  std::string* v_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* v) : v_(v) {}
  std::string_view Type() const override { return "bool"; }
  Result<void> Set(std::string_view text) override {
    *v_ = ZORV_TRY(ParseBool(text));
    return {};
  }
  std::string Text() const override { return *v_ ? "true" : "false"; }
  // A non-empty no-value default is what Flag::is_bool tests, so "--b" alone means true and short
  // bool flags can be grouped as in -ab.
  std::string_view NoValueDefault() const override { return "true"; }
  bool IsZeroText(std::string_view text) const override { return text == "false"; }

 private:
  bool* v_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* v) : v_(v) {}
  std::string_view Type() const override { return "int"; }
  Result<void> Set(std::string_view text) override {
    *v_ = ZORV_TRY(ParseInt(text, 0, 64));
    return {};
  }
  std::string Text() const override { return std::to_string(*v_); }
  bool IsZeroText(std::string_view text) const override { return text == "0"; }

 private:
  int64_t* v_;
};

class FloatValue : public FlagValue {
 public:
  explicit FloatValue(double* v) : v_(v) {}
  std::string_view Type() const override { return "float"; }
  Result<void> Set(std::string_view text) override {
    *v_ = ZORV_TRY(ParseFloat(text));
    return {};
  }
  std::string Text() const override { return FormatFloat(*v_, 'g', -1, 64); }
  bool IsZeroText(std::string_view text) const override { return text == "0"; }

 private:
  double* v_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* v) : v_(v) {}
  std::string_view Type() const override { return "duration"; }
  Result<void> Set(std::string_view text) override {
    *v_ = ZORV_TRY(ParseDuration(text));
    return {};
  }
  std::string Text() const override { return FormatDuration(*v_); }
  // Help leaves out a default whose text is "0s".
  bool IsZeroText(std::string_view text) const override { return text == "0s"; }

 private:
  std::chrono::nanoseconds* v_;
};

class ListValue : public FlagValue {
 public:
  // csv reads each use as one CSV record (StringSlice), whole keeps each use as a single item
  // (StringArray): --x a,b adds two items with csv and one with whole.
  enum class Split { csv, whole };
  ListValue(std::vector<std::string>* v, Split split) : v_(v), split_(split) {}
  std::string_view Type() const override {
    return split_ == Split::csv ? "strings" : "stringArray";
  }
  Result<void> Set(std::string_view text) override {
    std::vector<std::string> items;
    if (split_ == Split::whole) {
      items.emplace_back(text);
    } else if (!text.empty()) {
      items = ZORV_TRY(ReadCsvRecord(text));
    }
    // The first use replaces the default; later uses add to it.
    if (!set_) {
      *v_ = std::move(items);
      set_ = true;
    } else {
      v_->insert(v_->end(), items.begin(), items.end());
    }
    return {};
  }
  std::string Text() const override { return ListText(*v_); }
  bool IsZeroText(std::string_view text) const override { return text == "[]"; }

 private:
  std::vector<std::string>* v_;
  Split split_;
  bool set_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Flag and FlagSet

Flag::Flag(std::string name, std::string shorthand, std::string usage,
           std::unique_ptr<FlagValue> value)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      value_(std::move(value)) {
  // The FlagSet helpers assign the default to the variable before calling Add, so this captures
  // the default's text; default_text_ is not updated by later Set calls.
  default_text_ = value_->Text();
}

Flag::~Flag() = default;

std::string_view Flag::type_name() const { return value_->Type(); }
// Only a value type with a non-empty NoValueDefault counts as a bool flag; among the value types
// here that is BoolValue alone.
bool Flag::is_bool() const { return !value_->NoValueDefault().empty(); }
std::string Flag::ValueText() const { return value_->Text(); }
// Tests the recorded default, not the current value, so help output does not depend on what has
// been parsed.
bool Flag::default_is_zero() const { return value_->IsZeroText(default_text_); }

Result<void> Flag::Set(std::string_view value) {
  ZORV_CHECK(value_->Set(value));
  // changed_ is set only after a successful parse; RequiredFlags and Command::Changed read it to
  // tell an explicit use from a default.
  changed_ = true;
  return {};
}

Flag& FlagSet::Add(std::string_view name, std::string_view shorthand, std::string_view usage,
                   std::unique_ptr<FlagValue> value) {
  // Each Flag is heap-allocated, so the returned reference stays valid as flags_ grows; names are
  // not checked for duplicates here.
  flags_.push_back(std::make_unique<Flag>(std::string(name), std::string(shorthand),
                                          std::string(usage), std::move(value)));
  return *flags_.back();
}

Flag& FlagSet::String(std::string* var, std::string_view name, std::string_view shorthand,
                      std::string_view default_value, std::string_view usage) {
  *var = std::string(default_value);
  return Add(name, shorthand, usage, std::make_unique<StringValue>(var));
}

Flag& FlagSet::Bool(bool* var, std::string_view name, std::string_view shorthand,
                    bool default_value, std::string_view usage) {
  *var = default_value;
  return Add(name, shorthand, usage, std::make_unique<BoolValue>(var));
}

Flag& FlagSet::Int(int64_t* var, std::string_view name, std::string_view shorthand,
                   int64_t default_value, std::string_view usage) {
  *var = default_value;
  return Add(name, shorthand, usage, std::make_unique<IntValue>(var));
}

Flag& FlagSet::Float(double* var, std::string_view name, std::string_view shorthand,
                     double default_value, std::string_view usage) {
  *var = default_value;
  return Add(name, shorthand, usage, std::make_unique<FloatValue>(var));
}

Flag& FlagSet::Duration(std::chrono::nanoseconds* var, std::string_view name,
                        std::string_view shorthand, std::chrono::nanoseconds default_value,
                        std::string_view usage) {
  *var = default_value;
  return Add(name, shorthand, usage, std::make_unique<DurationValue>(var));
}

Flag& FlagSet::StringSlice(std::vector<std::string>* var, std::string_view name,
                           std::string_view shorthand, std::vector<std::string> default_value,
                           std::string_view usage) {
  *var = std::move(default_value);
  return Add(name, shorthand, usage, std::make_unique<ListValue>(var, ListValue::Split::csv));
}

Flag& FlagSet::StringArray(std::vector<std::string>* var, std::string_view name,
                           std::string_view shorthand, std::vector<std::string> default_value,
                           std::string_view usage) {
  *var = std::move(default_value);
  return Add(name, shorthand, usage, std::make_unique<ListValue>(var, ListValue::Split::whole));
}

// Linear search in insertion order; with duplicate names the first added flag wins.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char shorthand) const {
  for (const auto& f : flags_) {
    // Only a one-character shorthand can match, so a flag with an empty shorthand is never found
    // here.
    if (f->shorthand().size() == 1 && f->shorthand()[0] == shorthand) return f.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Argument validators

Error Exit(int status) {
  // Execute returns this status as the process's status without printing an "Error:" line.
  return Error::WithPayload(Sprintf("exit status %d", status), ExitStatus{status});
}

ArgsValidator ArbitraryArgs() {
  return [](const Command&, const Args&) -> Result<void> { return {}; };
}

ArgsValidator NoArgs() {
  return [](const Command& cmd, const Args& args) -> Result<void> {
    if (!args.empty()) {
      // The first stray word is reported as an unknown command of this command's path.
      return Fail(Errorf("unknown command %q for %q", args[0], cmd.CommandPath()));
    }
    return {};
  };
}

ArgsValidator ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> Result<void> {
    if (static_cast<int>(args.size()) != n) {
      return Fail(Errorf("accepts %d arg(s), received %d", n, args.size()));
    }
    return {};
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Result<void> {
    if (static_cast<int>(args.size()) < n) {
      return Fail(Errorf("requires at least %d arg(s), only received %d", n, args.size()));
    }
    return {};
  };
}

ArgsValidator MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Result<void> {
    if (static_cast<int>(args.size()) > n) {
      return Fail(Errorf("accepts at most %d arg(s), received %d", n, args.size()));
    }
    return {};
  };
}

// Both bounds are inclusive: RangeArgs(1, 2) accepts one or two arguments.
ArgsValidator RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> Result<void> {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      return Fail(Errorf("accepts between %d and %d arg(s), received %d", min, max, got));
    }
    return {};
  };
}

// ---------------------------------------------------------------------------------------------
// The tree walk, flag parsing, help and completion

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that contains `from` (such as "\n"
  // to "\n   ") is not scanned again and the loop ends.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// Go's %q of a single byte.
std::string QuoteChar(char c) {
  // For example x gives 'x' and the byte 0x01 gives '\x01'; the quote and the backslash are
  // escaped with a backslash.
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (std::isprint(static_cast<unsigned char>(c))) return std::string("'") + c + "'";
  return Sprintf("'\\x%02x'", static_cast<unsigned>(static_cast<unsigned char>(c)));
}

// The flags a command accepts: its own local and persistent ones, then those its ancestors
// hand down, nearest first; a name already present shadows a later one.
std::vector<Flag*> MergedFlags(const FlagSet& local, const FlagSet& persistent) {
  // Adding local flags before persistent ones means a local flag hides a persistent flag of the
  // same name.
  std::vector<Flag*> out;
  auto add = [&](const FlagSet& set) {
    for (const auto& f : set.all()) {
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const Flag* g) { return g->name() == f->name(); });
      if (!seen) out.push_back(f.get());
    }
  };
  add(local);
  add(persistent);
  return out;
}

Flag* FindLong(const std::vector<Flag*>& flags, std::string_view name) {
  for (Flag* f : flags) {
    if (f->name() == name) return f;
  }
  return nullptr;
}

Flag* FindShort(const std::vector<Flag*>& flags, char c) {
  for (Flag* f : flags) {
    if (f->shorthand().size() == 1 && f->shorthand()[0] == c) return f;
  }
  return nullptr;
}

Error InvalidValue(const Flag& flag, std::string_view value, const Error& cause) {
  // Names the flag as "-o, --out" when it has a shorthand, otherwise as "--out".
  std::string name =
      flag.shorthand().empty() ? "--" + flag.name() : "-" + flag.shorthand() + ", --" + flag.name();
  return Errorf("invalid argument %q for %q flag: %v", value, name, cause);
}

struct Parsed {
  Args positional;
  // The number of positional arguments that came before "--", or -1 when there was no "--".
  int args_len_at_dash = -1;
};

// Parses flags anywhere among the arguments; "--" ends them.
Result<Parsed> ParseFlags(const std::vector<Flag*>& flags, const Args& args) {
  Parsed p;
  auto set = [](Flag& f, std::string_view value) -> Result<void> {
    auto r = f.Set(value);
    if (!r) return Fail(InvalidValue(f, value, r.error()));
    return {};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words not starting with '-', and a lone "-", are positional, and flags may sit between them:
    // "a -n 1 b" gives positional [a b].
    if (s.size() < 2 || s[0] != '-') {
      p.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Everything after "--" is positional as written, even words that look like flags: "a --
        // -b c" gives [a -b c] with args_len_at_dash 1.
        p.args_len_at_dash = static_cast<int>(p.positional.size());
        p.positional.insert(p.positional.end(), args.begin() + static_cast<long>(i) + 1,
                            args.end());
        break;
      }
      std::string_view body = std::string_view(s).substr(2);
      // "---x" and "--=x" are rejected rather than read as a flag named "-x" or "".
      if (body[0] == '-' || body[0] == '=') return Fail(Errorf("bad flag syntax: %s", s));
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = FindLong(flags, name);
      if (!f) return Fail(Errorf("unknown flag: --%s", name));
      // Accepted forms are --n=v, --n followed by a separate value (which consumes the next
      // argument), and for bool flags a bare --n meaning true.
      if (eq != std::string_view::npos) {
        ZORV_CHECK(set(*f, body.substr(eq + 1)));
      } else if (f->is_bool()) {
        ZORV_CHECK(set(*f, "true"));
      } else if (i + 1 < args.size()) {
        ZORV_CHECK(set(*f, args[++i]));
      } else {
        return Fail(Errorf("flag needs an argument: %s", s));
      }
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = FindShort(flags, c);
      if (!f) {
        return Fail(Errorf("unknown shorthand flag: %s in -%s", QuoteChar(c), shorts));
      }
      // "-n=5" gives n the value 5, the same as "-n5" or "-n 5".
      if (shorts.size() > 2 && shorts[1] == '=') {
        ZORV_CHECK(set(*f, shorts.substr(2)));
        shorts = {};
      } else if (f->is_bool()) {
        ZORV_CHECK(set(*f, "true"));
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        ZORV_CHECK(set(*f, shorts.substr(1)));
        shorts = {};
      } else if (i + 1 < args.size()) {
        ZORV_CHECK(set(*f, args[++i]));
        shorts = {};
      } else {
        return Fail(Errorf("flag needs an argument: %s in -%s", QuoteChar(c), shorts));
      }
    }
  }
  return p;
}

// Whether `arg`, a flag word without "=", takes the next argument as its value.
bool TakesNextArg(const std::vector<Flag*>& flags, std::string_view arg) {
  // Unknown flags are treated as taking a value too, and grouped shorthands such as -vn never do,
  // because only a two-character word is looked up.
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with("--")) {
    Flag* f = FindLong(flags, arg.substr(2));
    return !(f && f->is_bool());
  }
  if (arg.size() == 2 && arg[0] == '-') {
    Flag* f = FindShort(flags, arg[1]);
    return !(f && f->is_bool());
  }
  return false;
}

// The words that are neither flags nor flag values, up to "--".
Args StripFlags(const Args& args, const std::vector<Flag*>& flags) {
  Args words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-") && TakesNextArg(flags, s)) {
      // A trailing flag value cannot be a command word either.
      if (i + 2 >= args.size()) break;
      ++i;
      continue;
    }
    // A lone "-" starts with '-' and is therefore skipped here, although ParseFlags counts it as
    // positional.
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// `args` without the first command word equal to `word`.
Args WithoutWord(const Args& args, const std::string& word, const std::vector<Flag*>& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-")) {
      // The same skip as StripFlags, so a flag value equal to `word` is left alone: in "--name get
      // get" the second get is removed.
      if (TakesNextArg(flags, s)) ++i;
      continue;
    }
    if (s == word) {
      Args out(args.begin(), args.begin() + static_cast<long>(i));
      out.insert(out.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

bool IsAvailable(const Command& c);

bool HasAvailableSubCommands(const Command& c) {
  auto subs = c.Commands();
  // A command counts as shown when it is not hidden and is runnable or has some shown sub-command,
  // checked recursively down the tree.
  return std::any_of(subs.begin(), subs.end(), [](const Command* s) { return IsAvailable(*s); });
}

bool IsAvailable(const Command& c) {
  return !c.Hidden() && (c.Runnable() || HasAvailableSubCommands(c));
}

// Flag lines as help prints them: sorted by name, the help texts aligned in one column.
std::string FlagUsages(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden()) continue;
    std::string left = f->shorthand().empty() ? "      --" + f->name()
                                              : "  -" + f->shorthand() + ", --" + f->name();
    std::string usage = f->usage();
    // A `name` in back quotes in the help text names the value.
    std::string varname(f->type_name());
    // A usage such as "write to `file`" shows the flag as "--out file", with the help text "write
    // to file"; only the first pair of back quotes counts.
    size_t open = usage.find('`');
    size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      varname = usage.substr(open + 1, close - open - 1);
      usage.erase(close, 1);
      usage.erase(open, 1);
    } else if (f->is_bool()) {
      // A bool flag without a back-quoted name shows no value name at all.
      varname.clear();
    }
    if (!varname.empty()) left += " " + varname;
    width = std::max(width, left.size());
    const std::string& def = f->default_text();
    bool zero = f->default_is_zero();
    if (!zero) {
      // Defaults that are not the type's zero form are appended, with string defaults quoted:
      // (default "x") for a string, (default 5) for an int.
      usage +=
          f->type_name() == "string" ? " (default " + Quote(def) + ")" : " (default " + def + ")";
    }
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    // Lines of a multi-line help text continue in the help column.
    ReplaceAll(usage, "\n", "\n" + std::string(width + 3, ' '));
    // Every help text starts three columns after the widest left side: with a widest left of 16
    // characters, help begins at column 19.
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

}  // namespace

// The steps of one run of the command line, with access to the commands' records.
class Executor {
 public:
  // The command's own flags come first, then each ancestor's persistent flags, nearest first,
  // skipping names already present, so the nearest definition wins.
  static std::vector<Flag*> Merged(const Command& cmd) {
    std::vector<Flag*> out = MergedFlags(cmd.local_, cmd.persistent_);
    for (const Command* p = cmd.parent_; p; p = p->parent_) {
      for (const auto& f : p->persistent_.all()) {
        if (!FindLong(out, f->name())) out.push_back(f.get());
      }
    }
    return out;
  }

  static std::vector<Flag*> Local(const Command& cmd) {
    return MergedFlags(cmd.local_, cmd.persistent_);
  }

  // Ancestors' persistent flags that the command does not shadow with its own, listed under
  // "Global Flags" in help.
  static std::vector<Flag*> Inherited(const Command& cmd) {
    std::vector<Flag*> local = Local(cmd);
    std::vector<Flag*> out;
    for (const Command* p = cmd.parent_; p; p = p->parent_) {
      for (const auto& f : p->persistent_.all()) {
        if (!FindLong(local, f->name()) && !FindLong(out, f->name())) out.push_back(f.get());
      }
    }
    return out;
  }

  // Looks at names and aliases in insertion order and returns the first sub-command that matches.
  static Command* FindNext(const Command& c, std::string_view word) {
    for (const auto& sub : c.commands_) {
      if (sub->Name() == word) return sub.get();
      for (const auto& a : sub->aliases_) {
        if (a == word) return sub.get();
      }
    }
    return nullptr;
  }

  struct Found {
    Command* cmd;
    Args args;
  };

  // The command the words name, and the arguments left for it.
  static Found Find(Command& root, const Args& args) {
    Command* c = &root;
    Args rest = args;
    while (true) {
      // The flags are recomputed at each level because every command adds its own, which decides
      // which words are flag values rather than command words.
      auto flags = Merged(*c);
      Args words = StripFlags(rest, flags);
      if (words.empty()) break;
      Command* next = FindNext(*c, words[0]);
      if (!next) break;
      // Only the command word is removed; flags before and after it stay in rest for the found
      // command to parse.
      rest = WithoutWord(rest, words[0], flags);
      c = next;
      // Building here lets a deferred command add its sub-commands before the next word is looked
      // up. For example, "app -v get pods" with -v a bool flag yields get with arguments [-v
      // pods].
      c->Build();
    }
    return {c, rest};
  }

  // A command that only groups others takes its first word as a command name, as the root does:
  // a mistyped sub-command must fail the step, not print the group's help and succeed. A command
  // with a validator or a run function of its own takes its words as arguments. A run also
  // takes the first word after "--" so: a group has no run function to hand it to.
  enum class AfterDash { ignored, checked };

  static Result<void> CheckFound(const Found& f, AfterDash after_dash = AfterDash::ignored) {
    const Command& c = *f.cmd;
    // Only a command that has sub-commands and no validator is checked, and then only when it is
    // the root or is not runnable; everything else passes.
    if (c.args_ || !c.HasSubCommands() || (c.parent_ && c.Runnable())) return {};
    Args words = StripFlags(f.args, Merged(c));
    if (words.empty() && after_dash == AfterDash::checked) {
      auto dash = std::find(f.args.begin(), f.args.end(), "--");
      // With checked, "app grp -- x" reports x as an unknown command of grp, since a group has no
      // run function to take it.
      if (dash != f.args.end() && dash + 1 != f.args.end()) words.push_back(*(dash + 1));
    }
    if (words.empty()) return {};
    std::string msg = Sprintf("unknown command %q for %q", words[0], c.CommandPath());
    std::string hints = Suggestions(c, words[0]);
    if (!hints.empty()) msg += "\n\nDid you mean this?\n" + hints;
    return Fail(Error(msg));
  }

  // Sub-command names close to a mistyped word, one "\t<name>\n" line each.
  static std::string Suggestions(const Command& c, std::string_view word) {
    std::string out;
    for (const Command* sub : c.Commands()) {
      if (!IsAvailable(*sub)) continue;
      // A name matches when it is within two edits of the word, ignoring case, or starts with the
      // lowercased word: "sttaus" suggests "status".
      if (Distance(word, sub->Name()) <= 2 ||
          (!word.empty() && sub->Name().starts_with(LowerAscii(word)))) {
        out += "\t" + sub->Name() + "\n";
      }
    }
    return out;
  }

  // Edit distance, ignoring case.
  static size_t Distance(std::string_view a, std::string_view b) {
    // One-row Levenshtein distance: diag carries the previous row's value at j - 1 before it is
    // overwritten; "get" against "gte" gives 2.
    std::string x = LowerAscii(a), y = LowerAscii(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
      size_t diag = row[0];
      row[0] = i;
      for (size_t j = 1; j <= y.size(); ++j) {
        size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
        diag = up;
      }
    }
    return row[y.size()];
  }

  static void AddDefaults(Command& root) {
    root.Build();
    // A default is added only when no sub-command already has that name or alias, so a program can
    // supply its own help or completion command.
    if (!FindNext(root, "help")) AddHelpCommand(root);
    if (!FindNext(root, "completion")) AddCompletionCommand(root);
    if (!root.version_.empty() && !root.local_.Lookup("version")) {
      // The version flag takes the shorthand -v only when no merged flag uses it yet, and it is
      // added only when a version string is set.
      bool v_taken = FindShort(Merged(root), 'v') != nullptr;
      root.local_.Bool(&root.version_requested_, "version", v_taken ? "" : "v", false,
                       "version for " + root.Name());
    }
    AddHelpFlags(root);
    // AddHelpFlags runs after every other default, and defaults_added_ tells BuildDeferred to give
    // help flags to commands built later.
    root.defaults_added_ = true;
  }

  // A deferred command gets its help flags when it is built, after its own flags, as every
  // other command has them after its own.
  static void AddHelpFlags(Command& c) {
    // BuildDeferred empties deferred_ before calling this, so a deferred command gets its help
    // flags once it has been built.
    if (c.deferred_) return;
    if (!c.local_.Lookup("help")) {
      bool h_taken = FindShort(Merged(c), 'h') != nullptr;
      // The help flag takes -h only when no merged flag, including inherited ones, already uses
      // it.
      c.local_.Bool(&c.help_requested_, "help", h_taken ? "" : "h", false, "help for " + c.Name());
    }
    for (auto& sub : c.commands_) AddHelpFlags(*sub);
  }

  static void AddHelpCommand(Command& root) {
    auto help = std::make_unique<Command>("help [command]");
    help->SetShort("Help about any command");
    help->SetLong("Help shows the description, usage and flags of any command.\nType " +
                  root.Name() + " help <command> [<sub-command>...] for the details of one.");
    help->SetUsage(Usage::silenced);
    help->SetRun([](const Context&, Command& cmd, const Args& args) -> Result<void> {
      Command& top = cmd.Root();
      Found f = Find(top, args);
      // Find stops at the deepest known command, so "help grp bogus" fails for a pure group grp
      // but shows grp's help when grp is runnable.
      if (!CheckFound(f)) {
        std::string topic;
        for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
        return Fail(Errorf("unknown help topic %q", topic));
      }
      out::Write(out::Stream::out, f.cmd->HelpText());
      return {};
    });
    root.AddCommand(std::move(help));
  }

  static void AddCompletionCommand(Command& root);
  static void AddShellCommands(Command& completion, const std::string& name);

  static Result<void> RequiredFlags(const Command& cmd) {
    std::vector<Flag*> flags = Merged(cmd);
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    std::string missing;
    // All missing flags are listed in name order, for example: required flag(s) "a", "b" not set.
    for (const Flag* f : flags) {
      if (f->required() && !f->changed()) {
        if (!missing.empty()) missing += ", ";
        missing += "\"" + f->name() + "\"";
      }
    }
    if (!missing.empty()) return Fail(Error("required flag(s) " + missing + " not set"));
    return {};
  }

  enum class Outcome { done, help };

  // The order is: flag parsing, the help flag, the version flag, help for a command that cannot
  // run, the validator, the nearest persistent pre-run hook (only one), the pre-run hook, required
  // flags, and finally the run function.
  static Result<Outcome> Run(const Context& ctx, Command& cmd, const Args& args) {
    Parsed p = ZORV_TRY(ParseFlags(Merged(cmd), args));
    if (cmd.help_requested_) return Outcome::help;
    if (!cmd.version_.empty() && cmd.version_requested_) {
      out::Write(out::Stream::out, cmd.Name() + " version " + cmd.version_ + "\n");
      return Outcome::done;
    }
    if (!cmd.Runnable()) return Outcome::help;
    // Recorded before the hooks run, so they and the run function can tell which positional
    // arguments came after "--".
    cmd.args_len_at_dash_ = p.args_len_at_dash;
    if (cmd.args_) ZORV_CHECK(cmd.args_(cmd, p.positional));
    for (Command* c = &cmd; c; c = c->parent_) {
      if (c->persistent_pre_run_) {
        // The search starts at the command itself and stops at the first hook found, so an
        // ancestor's hook is skipped when a nearer one exists.
        ZORV_CHECK(c->persistent_pre_run_(ctx, cmd, p.positional));
        break;
      }
    }
    if (cmd.pre_run_) ZORV_CHECK(cmd.pre_run_(ctx, cmd, p.positional));
    ZORV_CHECK(RequiredFlags(cmd));
    ZORV_CHECK(cmd.run_(ctx, cmd, p.positional));
    return Outcome::done;
  }

  static int Execute(Command& root, const Args& args) {
    root.program_args_ = args;
    AddDefaults(root);
    // "__complete" is honoured only as the very first word, before any command lookup.
    if (!args.empty() && args[0] == "__complete") {
      Complete(root, Args(args.begin() + 1, args.end()));
      return 0;
    }
    Found f = Find(root, args);
    if (auto ok = CheckFound(f, AfterDash::checked); !ok) {
      out::Write(out::Stream::err, "Error: " + ok.error().message() + "\n" + "Run '" +
                                       f.cmd->CommandPath() + " --help' for usage.\n");
      return 1;
    }
    Command& cmd = *f.cmd;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Result<Outcome> r = Outcome::done;
    if (cmd.cancel_on_signals_) {
      // The signal watch exists only within this if statement, so it covers Run, and a failure to
      // start it skips the run and reports that error.
      if (auto watch = SignalCancel::Start(cancel, {SIGINT, SIGTERM}, cmd.second_signal_); watch) {
        r = Run(ctx, cmd, f.args);
      } else {
        r = Fail(watch.error());
      }
    } else {
      r = Run(ctx, cmd, f.args);
    }
    // Cancelled on every path after the run, so work started from ctx sees the cancellation once
    // Run returns.
    cancel();
    if (r && *r == Outcome::help) {
      out::Write(out::Stream::out, cmd.HelpText());
      return 0;
    }
    if (r) return 0;
    // An ExitStatus payload exits quietly with its status; every other error prints "Error:" and,
    // when both the command and the root show usage, the usage text.
    if (const auto* exit = r.error().As<ExitStatus>()) return exit->status;
    out::Write(out::Stream::err, "Error: " + r.error().message() + "\n");
    if (cmd.usage_ == Usage::shown && root.usage_ == Usage::shown) {
      out::Write(out::Stream::err, cmd.UsageText() + "\n");
    }
    return 1;
  }

  // Completion protocol of the shell scripts: candidate lines "<word>\t<description>", then a
  // last line ":<directive>" (bit 2: no blank after the word, bit 4: no file names).
  static void Complete(Command& root, Args args) {
    std::string current;
    if (!args.empty()) {
      // The last argument is the word under the cursor, possibly empty; the rest locate the
      // command.
      current = args.back();
      args.pop_back();
    }
    constexpr int kNoFiles = 4;
    std::string out;
    int directive = 0;
    Found f = Find(root, args);
    // "help <words>" completes the words as command names.
    if (f.cmd->Name() == "help" && f.cmd->parent_ == &root) f = Find(root, StripFlags(f.args, {}));
    Command& cmd = *f.cmd;
    auto flags = Merged(cmd);
    bool after_dash = std::find(f.args.begin(), f.args.end(), "--") != f.args.end();
    // When the previous word is a flag that needs a value, or a "--" came earlier, no candidates
    // are offered and directive 0 lets the shell complete file names.
    bool wants_value = !f.args.empty() && f.args.back().starts_with("-") && f.args.back() != "--" &&
                       !after_dash && TakesNextArg(flags, f.args.back());
    if (after_dash || wants_value) {
      // Values and the words of another program: the shell completes file names.
    } else if (current.starts_with("-")) {
      directive = kNoFiles;
      if (current.find('=') != std::string::npos) {
        // For "--out=..." the value part is left to the shell's file-name completion.
        directive = 0;
      } else {
        std::sort(flags.begin(), flags.end(),
                  [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
        for (const Flag* fl : flags) {
          if (fl->hidden()) continue;
          std::string long_form = "--" + fl->name();
          if (long_form.starts_with(current))
            out += long_form + "\t" + FirstLine(fl->usage()) + "\n";
          std::string short_form = fl->shorthand().empty() ? "" : "-" + fl->shorthand();
          // Short forms are offered only while the current word is "-" or one letter such as "-o",
          // never for a word starting with "--".
          if (!short_form.empty() && current.size() <= 2 && !current.starts_with("--") &&
              short_form.starts_with(current)) {
            out += short_form + "\t" + FirstLine(fl->usage()) + "\n";
          }
        }
      }
    } else if (cmd.HasSubCommands()) {
      for (const Command* sub : cmd.Commands()) {
        if (!IsAvailable(*sub)) continue;
        if (sub->Name().starts_with(current))
          out += sub->Name() + "\t" + FirstLine(sub->short_) + "\n";
      }
      // A group that cannot run takes no file names, so the shell offers none when no command name
      // matches.
      if (!cmd.Runnable()) directive = kNoFiles;
    }
    out += ":" + std::to_string(directive) + "\n";
    out::Write(out::Stream::out, out);
  }

  // With no line break, find returns npos and substr keeps the whole string.
  static std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

  static std::string Usage(Command& c) {
    auto subs = c.Commands();
    bool has_subs = HasAvailableSubCommands(c);
    std::string s = "Usage:";
    if (c.Runnable()) s += "\n  " + c.UseLine();
    if (has_subs) s += "\n  " + c.CommandPath() + " [command]";
    if (!c.aliases_.empty()) {
      s += "\n\nAliases:\n  " + c.Name();
      for (const auto& a : c.aliases_) s += ", " + a;
    }
    if (!c.example_.empty()) s += "\n\nExamples:\n" + c.example_;
    if (has_subs) {
      // Names are padded to at least 11 columns, or to the longest sub-command name, hidden ones
      // included.
      size_t pad = 11;
      for (const Command* sub : subs) pad = std::max(pad, sub->Name().size());
      s += "\n\nAvailable Commands:";
      for (const Command* sub : subs) {
        if (!IsAvailable(*sub)) continue;
        std::string name = sub->Name();
        s += "\n  " + name + std::string(pad - name.size(), ' ') + " " + sub->short_;
      }
    }
    std::string local = TrimRight(FlagUsages(Local(c)));
    if (!local.empty()) s += "\n\nFlags:\n" + local;
    std::string inherited = TrimRight(FlagUsages(Inherited(c)));
    if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + inherited;
    if (has_subs) {
      s += "\n\nUse \"" + c.CommandPath() +
           " [command] --help\" for more information about a command.";
    }
    return s + "\n";
  }
};

// ---------------------------------------------------------------------------------------------
// Completion scripts. Each asks the program itself, through the hidden "__complete" word, for
// the candidates at the cursor, so they follow the command tree without being regenerated.

namespace {

// Each script's @NAME@ is replaced with the program's name by AddShellCommands. The bash script
// passes the words before the cursor and the current word to __complete, keeps each line's text
// before the tab, and applies directive bits 2 and 4 through compopt.
constexpr std::string_view kBashScript = R"(# bash completion for @NAME@
# Load it with:  source <(@NAME@ completion bash)

__@NAME@_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev="${COMP_WORDS[COMP_CWORD-1]}"
    COMPREPLY=()
    # bash splits "--flag=value" at "="; flag values fall back to file names.
    if [[ $cur == "=" || $prev == "=" ]]; then
        return 0
    fi
    local out
    out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null) || return 0
    local -a lines
    mapfile -t lines <<< "$out"
    local n=${#lines[@]}
    (( n == 0 )) && return 0
    local directive=${lines[n-1]#:}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    local i line
    for (( i = 0; i < n - 1; i++ )); do
        line=${lines[i]}
        [[ -z $line ]] && continue
        COMPREPLY+=("${line%%$'\t'*}")
    done
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F __@NAME@_complete @NAME@
)";

// The zsh script escapes colons in candidates for _describe, pairs each value with its
// description, and falls back to _files unless bit 4 is set.
constexpr std::string_view kZshScript = R"(#compdef @NAME@
# Load it with:  source <(@NAME@ completion zsh)   (after compinit)

_@NAME@() {
  local out directive line value desc
  local -a lines cands opts
  out=$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  (( ${#lines} )) || return 1
  directive=${lines[-1]#:}
  [[ $directive == <-> ]] || directive=0
  lines=("${(@)lines[1,-2]}")
  for line in "${lines[@]}"; do
    [[ -z $line ]] && continue
    value=${line%%$'\t'*}
    desc=${line#*$'\t'}
    [[ $desc == "$line" ]] && desc=""
    value=${value//:/\\:}
    if [[ -n $desc ]]; then cands+=("$value:$desc"); else cands+=("$value"); fi
  done
  if (( ${#cands} )); then
    (( directive & 2 )) && opts=(-S '')
    _describe -t @NAME@ '@NAME@' cands "${opts[@]}"
    return
  fi
  (( directive & 4 )) || _files
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _@NAME@ "$@"
else
  compdef _@NAME@ @NAME@
fi
)";

// The fish script tests bit 4 as (directive % 8 - directive % 4); when that is zero and there are
// no candidates, it completes paths.
constexpr std::string_view kFishScript = R"(# fish completion for @NAME@
# Load it with:  @NAME@ completion fish | source

function __@NAME@_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l program $words[1]
    set -e words[1]
    set -l out ($program __complete $words "$current" 2>/dev/null)
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test (math "$directive" % 8 - "$directive" % 4) -eq 0
        __fish_complete_path "$current"
    end
end

complete -c @NAME@ -f -a '(__@NAME@_complete)'
)";

// The PowerShell script drops the word being completed from the preceding words, passes '""' as
// the current word when it is empty on versions before 7.3.0, and returns each candidate with its
// description.
constexpr std::string_view kPowerShellScript = R"(# powershell completion for @NAME@
# Load it with:  @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -le $cursorPosition } |
        ForEach-Object { $_.ToString() })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = $elements[1..($elements.Count - 1)] }
    if ($wordToComplete -ne '' -and $words.Count -gt 0 -and $words[-1] -eq $wordToComplete) {
        if ($words.Count -gt 1) { $words = $words[0..($words.Count - 2)] } else { $words = @() }
    }
    $current = $wordToComplete
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3.0') { $current = '""' }
    $out = @(& $program __complete @words $current 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    [int]::TryParse(($out[-1] -replace '^:', ''), [ref]$directive) | Out-Null
    $lines = @()
    if ($out.Count -gt 1) { $lines = $out[0..($out.Count - 2)] }
    foreach ($line in $lines) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $parts[0] }
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $desc)
    }
}
)";

}  // namespace

void Executor::AddCompletionCommand(Command& root) {
  const std::string name = root.Name();
  auto completion = std::make_unique<Command>("completion");
  completion->SetShort("Generate the shell completion script for " + name);
  completion->SetLong("Print a script that makes the shell complete " + name +
                      "'s commands and flags.\nSee the help of each shell's command for how "
                      "to load it.");
  // Deferred, so the per-shell commands and their scripts are built only when the completion
  // command is built; the program name is captured by value.
  completion->SetDeferred([name](Command& group) { AddShellCommands(group, name); });
  root.AddCommand(std::move(completion));
}

void Executor::AddShellCommands(Command& completion, const std::string& name) {
  struct Shell {
    const char* name;
    std::string_view script;
    const char* load;
  };
  const Shell shells[] = {
      {"bash", kBashScript, "  source <(@NAME@ completion bash)"},
      {"zsh", kZshScript, "  source <(@NAME@ completion zsh)"},
      {"fish", kFishScript, "  @NAME@ completion fish | source"},
      {"powershell", kPowerShellScript,
       "  @NAME@ completion powershell | Out-String | Invoke-Expression"},
  };
  for (const Shell& sh : shells) {
    std::string script(sh.script), load(sh.load);
    // Every shell command takes no arguments and prints its script with the program's name filled
    // in.
    ReplaceAll(script, "@NAME@", name);
    ReplaceAll(load, "@NAME@", name);
    auto cmd = std::make_unique<Command>(sh.name);
    cmd->SetShort(Sprintf("Generate the completion script for %s", sh.name));
    cmd->SetLong(
        Sprintf("Print the completion script for %s.\n\nTo load it in the current "
                "shell:\n\n%s\n\nAdd that line to the shell's start-up file to "
                "load it in every new shell.",
                sh.name, load));
    cmd->SetArgs(NoArgs());
    cmd->SetRun([script](const Context&, Command&, const Args&) -> Result<void> {
      out::Write(out::Stream::out, script);
      return {};
    });
    completion.AddCommand(std::move(cmd));
  }
}

// ---------------------------------------------------------------------------------------------
// Command

Command::Command(std::string use) : use_(std::move(use)) {}
Command::~Command() = default;

Command& Command::SetShort(std::string text) {
  short_ = std::move(text);
  return *this;
}
Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::SetExample(std::string text) {
  example_ = std::move(text);
  return *this;
}
Command& Command::SetAliases(std::vector<std::string> aliases) {
  aliases_ = std::move(aliases);
  return *this;
}
Command& Command::SetHidden() {
  hidden_ = true;
  return *this;
}
Command& Command::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}
Command& Command::SetRun(RunFunc run) {
  run_ = std::move(run);
  return *this;
}
Command& Command::SetPreRun(RunFunc pre_run) {
  pre_run_ = std::move(pre_run);
  return *this;
}
Command& Command::SetPersistentPreRun(RunFunc hook) {
  persistent_pre_run_ = std::move(hook);
  return *this;
}
Command& Command::SetArgs(ArgsValidator validator) {
  args_ = std::move(validator);
  return *this;
}
Command& Command::SetUsage(Usage usage) {
  usage_ = usage;
  return *this;
}

Command& Command::SetCancelOnSignals(std::shared_ptr<SecondSignalExit> second) {
  cancel_on_signals_ = true;
  second_signal_ = std::move(second);
  return *this;
}

Command& Command::AddCommand(std::unique_ptr<Command> sub) {
  // The parent link is what CommandPath, Root, Merged and the persistent-hook search follow; the
  // sub-command is owned by this command.
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
  return *commands_.back();
}

std::unique_ptr<Command> NewDeferredCommand(std::string use, std::string short_text,
                                            std::function<void(Command&)> build) {
  auto cmd = std::make_unique<Command>(std::move(use));
  cmd->SetShort(std::move(short_text));
  cmd->SetDeferred(std::move(build));
  return cmd;
}

Command& Command::SetDeferred(std::function<void(Command&)> build) {
  deferred_ = std::move(build);
  return *this;
}

void Command::BuildDeferred() const {
  // deferred_ is emptied before build runs, so the deferred step runs at most once.
  auto build = std::move(deferred_);
  deferred_ = nullptr;
  auto& self = const_cast<Command&>(*this);
  build(self);
  // When the defaults were already added, the newly built command and its sub-commands get help
  // flags now, after the flags build added.
  if (self.Root().defaults_added_) Executor::AddHelpFlags(self);
}

Flag* Command::LookupFlag(std::string_view name) const {
  Build();
  // The lookup covers the command's own flags and those inherited from ancestors, after building a
  // deferred command.
  return FindLong(Executor::Merged(*this), name);
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->changed();
}

// The first word of the use line: "help [command]" gives "help".
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  Build();
  // " [flags]" is appended once when some merged flag is visible and the use line does not already
  // say "[flags]".
  std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  auto flags = Executor::Merged(*this);
  bool any = std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden(); });
  if (any && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::Commands() const {
  Build();
  std::vector<Command*> out;
  for (const auto& c : commands_) out.push_back(c.get());
  // Sorted by name for help and completion; the stable sort keeps equal names in insertion order,
  // while FindNext searches in insertion order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string Command::HelpText() {
  Build();
  std::string s;
  // The long description is preferred, with the short one as a fallback; usage follows only for a
  // command that runs or has sub-commands.
  std::string desc = TrimRight(long_.empty() ? short_ : long_);
  if (!desc.empty()) s = desc + "\n\n";
  if (Runnable() || HasSubCommands()) s += UsageText();
  return s;
}

std::string Command::UsageText() {
  Build();
  return Executor::Usage(*this);
}

const Args& Command::ProgramArgs() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  // The arguments Execute recorded on the root, the same whichever command asks.
  return c->program_args_;
}

int Command::Execute(const Args& args) { return Executor::Execute(*this, args); }

}  // namespace zorv::base::cli
