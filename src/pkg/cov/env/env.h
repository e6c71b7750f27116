// The CI context of a coverage step: which CI system runs it and what it says about the
// repository, commit, branches and build, with `git` filling in what the environment leaves out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::cov::env {

// A detection or pull-request rule of the vendor table.
struct Rule {
  enum class Kind {
    absent,  // no rule
    name,    // one variable, set to a non-empty value
    list,    // any of `names`, set to a non-empty value
    equals,  // any of `values`' names holding exactly its value
    env,     // names[0] set and non-empty, and different from `ne` when there is one
    any,     // any of `names`, set to a non-empty value (a pull-request rule's object form)
  };
  Kind kind = Kind::absent;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<std::string> ne;

  // The rule as "%v" prints its JSON value: a name, "[a b]", "map[k:v]", or "<nil>".
  std::string String() const;
};

// The names of the variables that carry the pipeline's context; "" or empty lists when a
// vendor names none.
struct Variables {
  std::string AccountID, OrgID, ProjectID, SCM, BaseURL, Owner, Identifier;
  std::vector<std::string> Commit, DefaultBranch, Branch, Base;
  std::string CommitBefore, CommitAfter, Build, Pipeline, Execution;
};

// What `git remote get-url origin` answered, asked once for a Vendor and the copies made of it.
struct RemoteAnswer {
  std::once_flag once;
  std::optional<base::Result<std::string>> url;
};

// The settings a caller has still to learn, for AskingGitAhead: what a flag already gave, git
// need not be asked for.
struct GitWants {
  bool scm = true, owner = true, identifier = true, commit = true, branch = true;
};

// The git answers that the accessors of an AskingGitAhead copy share.
struct GitAhead;
class RevParseAhead;  // git.h

// A CI system. After detection `Env` names the variable that matched and `Val` holds its value.
// The accessors read the environment and git afresh at each call and never change the value.
struct Vendor {
  std::string Name;
  std::string Constant;
  Rule Env;
  Rule PR;
  std::string Val;
  Variables vars;

  bool IsCI() const { return !Val.empty(); }
  // Whether the pull-request rule holds; IsPR answers the same.
  bool IsPRBuild() const;
  bool IsPR() const { return IsPRBuild(); }

  // The account variable's value; "no account ID found" when it is empty or unnamed.
  base::Result<std::string> AccountID() const;
  std::string OrgID() const;
  std::string ProjectID() const;
  // The variable's value, else the provider, owner, repository name or base URL of the origin
  // remote (its errors: "failed to get remote URL: %w", "failed to parse remote URL: %w").
  base::Result<std::string> SCM() const;
  base::Result<std::string> Owner() const;
  base::Result<std::string> Identifier() const;
  base::Result<std::string> RepoBaseURL() const;
  // The first non-empty variable of the list, else `git rev-parse HEAD`.
  base::Result<std::string> Commit() const;
  // The first non-empty variable, else origin's HEAD branch without "refs/remotes/origin/".
  base::Result<std::string> DefaultBranch() const;
  // The first non-empty variable, else `git rev-parse --abbrev-ref HEAD`.
  base::Result<std::string> Branch() const;
  // The first non-empty variable, else "" (never an error).
  base::Result<std::string> Base() const;
  std::string CommitBefore() const;
  std::string CommitAfter() const;
  // The commit-before value is set and holds a character other than "0".
  bool IsValidCommitBefore() const;
  // The build variable as a decimal number; 0 when unset or not a number.
  int64_t Build() const;
  std::string Pipeline() const;
  std::string Execution() const;

  // "Name:  %s\nConst: %s\nEnv:   %v\nVal:   %v".
  std::string String() const;

  // A copy whose accessors ask git for the origin remote once, for all of them and for the
  // copies made of it: for a caller that reads several settings of one repository in a row.
  Vendor AskingRemoteOnce() const;

  // AskingRemoteOnce, with every git run that the accessors of `wants` (and RepoBaseURL and
  // DefaultBranch, which have no flag) fall back to started at once, each on a thread of its
  // own: the accessors then wait for the answers they would have got one after the other.
  // With `rev_parse`, its joint run and its base's check are started too, and the commit and
  // the branch come from the joint run when it answered.
  Vendor AskingGitAhead(const GitWants& wants,
                        std::shared_ptr<RevParseAhead> rev_parse = nullptr) const;

  // The remote's answer that the copies share; none (every call asks) unless AskingRemoteOnce.
  std::shared_ptr<RemoteAnswer> remote{};
  // The answers AskingGitAhead started; none (every call asks) otherwise.
  std::shared_ptr<GitAhead> ahead{};
};

// The CI system of this process: the first row of the vendor table whose rule matches, else
// "Common Var" for the generic CI variables, else an empty Vendor and "no CI vendor found".
base::Result<Vendor> Info();

// The vendor table, in detection order.
const std::vector<Vendor>& Vendors();

}  // namespace zorv::cov::env
