// The process environment as the program reads it: the variables it started with, under an
// overlay that threads may set values in without calling setenv (which is not safe while other
// threads read the environment). Children's environments are built from the same view.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::base::env {

// The variable's value, or nullopt when it is unset (an empty value is set).
std::optional<std::string> Lookup(std::string_view name);
// The variable's value, "" when unset.
std::string Get(std::string_view name);

// Sets or unsets a variable for every later reader in this process and for children whose
// environment comes from Environ(). Safe from any thread.
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);

// The whole environment as "KEY=value" entries, the overlay applied, in the process
// environment's order with new keys last.
std::vector<std::string> Environ();

}  // namespace zorv::base::env
