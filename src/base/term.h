// A small terminal layer for full-screen views: the columns a text takes, cutting and padding
// by columns, making untrusted text safe to draw, 24-bit colour styles, raw input mode, the
// terminal's size and the names of the keys a byte stream holds.
#pragma once

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::base::term {

// Columns one character takes: 0 for combining marks and zero-width characters, 2 for wide
// East Asian characters and emoji presentation characters (⏳ among them), 1 otherwise.
int RuneWidth(char32_t r);

// Columns a text takes; invalid UTF-8 bytes count one column each.
int Width(std::string_view text);

// The longest prefix of `text` that takes at most `columns` columns, cut at a character
// boundary (nothing for columns <= 0).
std::string_view CutToWidth(std::string_view text, int columns);

// `text` cut to `columns` columns and padded with blanks to exactly that many.
std::string FitToWidth(std::string_view text, int columns);

// The longest prefix of at most `bytes` bytes that ends at a character boundary.
std::string_view CutToBytes(std::string_view text, size_t bytes);

// Text from a program's output made safe to draw as one line: escape sequences (CSI, OSC,
// DCS and the other string sequences, two-byte escapes) and control characters are removed,
// a tab becomes a blank, and invalid UTF-8 becomes U+FFFD. Plain text is kept as it stands.
std::string Sanitize(std::string_view text);

// A colour given as "#rrggbb"; anything else is no colour.
struct Rgb {
  int r = 0, g = 0, b = 0;
  static std::optional<Rgb> Parse(std::string_view hex);
};

// How a run of text is drawn: 24-bit colours and bold.
struct Style {
  std::optional<Rgb> fg, bg;
  bool bold = false;

  // The text between the style's SGR sequence and a reset; the text alone for no style.
  std::string Render(std::string_view text) const;
};

// Control sequences of the full-screen views.
inline constexpr std::string_view kEnterAltScreen = "\x1b[?1049h\x1b[?25l";
inline constexpr std::string_view kLeaveAltScreen = "\x1b[?25h\x1b[?1049l";
inline constexpr std::string_view kHome = "\x1b[H";
inline constexpr std::string_view kClearLineRest = "\x1b[K";
inline constexpr std::string_view kClearScreenRest = "\x1b[J";

struct Size {
  int width = 0;
  int height = 0;
};

// The size of the terminal on `fd`; nothing when it is no terminal or reports no size.
std::optional<Size> GetSize(int fd);

// Puts the terminal on `fd` into raw mode (no echo, no line editing, no signals from keys,
// no output processing) and restores its earlier mode when destroyed.
class RawMode {
 public:
  // Fails when `fd` is no terminal or its mode cannot be set.
  static Result<RawMode> Enter(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

// The keys in a chunk of terminal input, by name: printable characters as themselves, "up",
// "down", "left", "right", "enter", "tab", "backspace", "esc", "ctrl+a" ... "ctrl+z"; other
// escape sequences are "unknown".
std::vector<std::string> DecodeKeys(std::string_view bytes);

}  // namespace zorv::base::term
