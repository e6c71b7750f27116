/*
 * Compiles exclusion patterns and matches paths against them. A "regex:" prefix gives an
 * unanchored RE2 pattern; anything else is a glob, checked and respelled by CheckGlob, split by
 * ExpandBraces into alternatives, each compiled as a StarPattern. A path is excluded when any
 * alternative of any pattern matches, and the first bad pattern fails the whole compile.
 */
#include <re2/re2.h>

#include "base/fmt.h"
#include "base/regex.h"
#include "pkg/cov/format/format.h"

namespace zorv::cov::format {
namespace {

constexpr std::string_view kRegexPrefix = "regex:";

// Checks the glob grammar and gives it in the matcher's spelling ("[!" becomes "[^"), or
// nullopt when a class is unclosed or empty, a "\" stands last, or braces do not balance.
std::optional<std::string> CheckGlob(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 == p.size()) return std::nullopt;
      // An escape is kept as two characters, so "\*" stays a literal star.
      out.append(p.substr(i, 2));
      ++i;
    } else if (c == '[') {
      out.push_back('[');
      size_t j = i + 1;
      // "[!a]" and "[^a]" both become "[^a]".
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) {
        out.push_back('^');
        ++j;
      }
      // A "]" right after "[" or "[!" ends an empty class, so "[]" and "[!]" are rejected.
      if (j >= p.size() || p[j] == ']') return std::nullopt;
      for (; j < p.size() && p[j] != ']'; ++j) {
        if (p[j] == '\\') {
          if (j + 1 == p.size()) return std::nullopt;
          out.push_back(p[j++]);
        }
        out.push_back(p[j]);
      }
      if (j >= p.size()) return std::nullopt;
      out.push_back(']');
      i = j;
    } else {
      // Braces count only outside classes and escapes; "a}{" fails at its "}".
      if (c == '{') ++depth;
      if (c == '}' && --depth < 0) return std::nullopt;
      out.push_back(c);
    }
  }
  if (depth != 0) return std::nullopt;
  return out;
}

}  // namespace

bool ExcludePattern::Matches(std::string_view path) const {
  // A regex pattern has no globs; a partial match anywhere in the path is enough.
  if (regex_) return re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *regex_);
  for (const auto& g : globs_) {
    if (g.Matches(path)) return true;
  }
  return false;
}

base::Result<std::vector<ExcludePattern>> CompileExcludePatterns(
    const std::vector<std::string>& patterns) {
  std::vector<ExcludePattern> out;
  out.reserve(patterns.size());
  for (const auto& raw : patterns) {
    ExcludePattern p;
    p.raw_ = raw;
    if (raw.starts_with(kRegexPrefix)) {
      auto re = base::CompileRegexp(std::string_view(raw).substr(kRegexPrefix.size()));
      if (!re)
        return base::Fail(base::Errorf("invalid regex exclude pattern %q: %w", raw, re.error()));
      p.regex_ = std::move(*re);
    } else {
      auto glob = CheckGlob(raw);
      if (!glob) return base::Fail(base::Errorf("invalid glob exclude pattern %q", raw));
      // "*.{go,js}" gives two globs, "*.go" and "*.js".
      for (const auto& alt : base::fs::ExpandBraces(*glob)) {
        auto compiled = base::fs::StarPattern::Compile(alt);
        if (!compiled) return base::Fail(base::Errorf("invalid glob exclude pattern %q", raw));
        p.globs_.push_back(std::move(*compiled));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool MatchesAnyExcludePattern(std::string_view path, const std::vector<ExcludePattern>& patterns) {
  for (const auto& p : patterns) {
    if (p.Matches(path)) return true;
  }
  return false;
}

}  // namespace zorv::cov::format
