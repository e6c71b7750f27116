// Whole-line writes to standard output and standard error, and the colour decision.
// Every write is one write(2) call made under a process-wide lock, so lines from different
// threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace zorv::base::out {

enum class Stream { out, err };

// Writes `text` as it stands.
void Write(Stream stream, std::string_view text);
// Writes `text` followed by "\n".
void Line(Stream stream, std::string_view text);

inline void Out(std::string_view line) { Line(Stream::out, line); }
inline void Err(std::string_view line) { Line(Stream::err, line); }

// Whether colours are on: decided once, at the first call, and never changed afterwards.
// Off when standard output is no terminal, NO_COLOR is non-empty, or TERM is "dumb".
bool ColorsEnabled();

// ESC[<sgr>m text ESC[0m when colours are on; the bare text otherwise.
std::string Color(int sgr, std::string_view text);
// The same with attributes joined by ";" ("1;36" is bold cyan), and the decision given: for
// text that is laid out by its visible width, which tests check both ways.
std::string Color(std::string_view sgr, std::string_view text, bool enabled);

// Sends the two streams to other descriptors (tests).
void RedirectForTesting(int out_fd, int err_fd);

}  // namespace zorv::base::out
