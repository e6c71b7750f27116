/*
 * Measures and shapes text for a terminal. It finds rune widths in two sorted range tables, cuts
 * and pads text to a column or byte count, and strips escape sequences and control bytes from
 * output. It also renders 24-bit colour styles, reads the window size, switches a terminal into
 * raw mode and back, and names the keys in bytes read in that mode. Width, CutToWidth and
 * FitToWidth all decode through utf8::Decode and count a byte that does not decode as one column.
 */
#include "base/term.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "base/fmt.h"
#include "base/utf8.h"

namespace zorv::base::term {
namespace {

// Both ends are inclusive; the tables below are sorted by lo without overlaps, which InTable
// relies on.
struct Range {
  char32_t lo, hi;
};

// Combining marks and zero-width characters of the scripts test output commonly holds.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4},   {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C},   {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and the characters shown as emoji by default.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// upper_bound finds the first range that starts after r, so only the range before it can hold r.
// For r = 0x05C0 in kZeroWidth that first range is {0x05C1, 0x05C2}; the one before, {0x05BF,
// 0x05BF}, ends below r, so the answer is false.
template <size_t N>
bool InTable(const Range (&table)[N], char32_t r) {
  const Range* end = std::end(table);
  const Range* it = std::upper_bound(std::begin(table), end, r,
                                     [](char32_t v, const Range& x) { return v < x.lo; });
  return it != std::begin(table) && r <= (it - 1)->hi;
}

}  // namespace

int RuneWidth(char32_t r) {
  // No range in either table starts below 0x300, so ASCII and Latin-1 skip both searches; control
  // characters count as one column here.
  if (r < 0x300) return 1;
  if (InTable(kZeroWidth, r)) return 0;
  return InTable(kWide, r) ? 2 : 1;
}

// Example: "日a" is 2 + 1 = 3 columns.
int Width(std::string_view text) {
  int columns = 0;
  while (!text.empty()) {
    const auto d = utf8::Decode(text);
    columns += d.valid ? RuneWidth(d.rune) : 1;
    text.remove_prefix(d.width);
  }
  return columns;
}

// A rune that would overflow ends the cut, so a wide rune at the edge is left out whole: "a日" cut
// to 2 columns gives "a", which is one column. Zero-width runes that follow the last rune that
// fits are kept, since they add nothing.
std::string_view CutToWidth(std::string_view text, int columns) {
  size_t pos = 0;
  int used = 0;
  while (pos < text.size()) {
    const auto d = utf8::Decode(text.substr(pos));
    const int w = d.valid ? RuneWidth(d.rune) : 1;
    if (used + w > columns) break;
    used += w;
    pos += d.width;
  }
  return text.substr(0, pos);
}

// Pads with spaces whatever the cut left short, so "a日" to 2 columns gives "a " and the result
// fills exactly `columns` for any count of 0 or more.
std::string FitToWidth(std::string_view text, int columns) {
  const std::string_view cut = CutToWidth(text, columns);
  std::string out(cut);
  const int w = Width(cut);
  if (w < columns) out.append(static_cast<size_t>(columns - w), ' ');
  return out;
}

// Stops at a sequence boundary so that no rune is split: "é" is two bytes, so a limit of 1 gives
// the empty text. A text within the limit comes back as it is.
std::string_view CutToBytes(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto d = utf8::Decode(text.substr(pos));
    if (pos + d.width > bytes) break;
    pos += d.width;
  }
  return text.substr(0, pos);
}

// Removes what could drive the terminal. Escape sequences are dropped whole and a tab becomes one
// space. Other C0 controls, DEL and C1 controls vanish, newlines included, and invalid UTF-8
// becomes U+FFFD.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Skips a string sequence's body up to its terminator (BEL, or ESC \).
  auto skip_string = [&](bool bel_ends) {
    // An unterminated string sequence swallows the rest of the text.
    while (i < s.size()) {
      if (bel_ends && s[i] == '\x07') {
        ++i;
        return;
      }
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
        i += 2;
        return;
      }
      ++i;
    }
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      ++i;
      // A lone ESC at the end of the text is dropped.
      if (i >= s.size()) break;
      const char k = s[i++];
      if (k == '[') {
        // Parameters and intermediates, then one final byte.
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
               static_cast<unsigned char>(s[i]) <= 0x3F) {
          ++i;
        }
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
               static_cast<unsigned char>(s[i]) <= 0x2F) {
          ++i;
        }
        if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 &&
            static_cast<unsigned char>(s[i]) <= 0x7E) {
          ++i;
        }
      } else if (k == ']') {
        // OSC (ESC ]) ends at BEL or at ESC \; DCS, SOS, PM and APC below end only at ESC \.
        skip_string(true);
      } else if (k == 'P' || k == 'X' || k == '^' || k == '_') {
        skip_string(false);
      } else {
        // Any other escape: step back so that k itself is scanned as a possible intermediate, then
        // drop one final byte. ESC ( B drops all three bytes; ESC 7 drops two.
        --i;
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
               static_cast<unsigned char>(s[i]) <= 0x2F) {
          ++i;
        }
        if (i < s.size()) ++i;
      }
      continue;
    }
    if (c == '\t') {
      // A tab keeps one column instead of vanishing, so the text around it stays apart.
      out.push_back(' ');
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const auto d = utf8::Decode(s.substr(i));
    i += d.width;
    if (!d.valid) {
      utf8::Append(out, utf8::kRuneError);
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      // C1 controls: dropped like their 7-bit forms.
    } else {
      utf8::Append(out, d.rune);
    }
  }
  return out;
}

std::optional<Rgb> Rgb::Parse(std::string_view hex) {
  // Only the form #rrggbb, with digits in either case, is accepted: "#1A2b3C" gives 26, 43, 60,
  // and "#abc" gives nullopt.
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  int v[6];
  for (size_t i = 0; i < 6; ++i) {
    const char c = hex[i + 1];
    if (c >= '0' && c <= '9') {
      v[i] = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v[i] = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v[i] = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
  }
  return Rgb{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

// Builds one SGR sequence from 1 for bold and 38;2;r;g;b or 48;2;r;g;b for 24-bit colours. Bold
// with fg 255,0,0 gives ESC [1;38;2;255;0;0m, then the text, then ESC [0m, which resets every
// attribute, not only these ones. With nothing set, the text comes back bare.
std::string Style::Render(std::string_view text) const {
  std::string sgr;
  auto add = [&](const std::string& part) {
    if (!sgr.empty()) sgr += ';';
    sgr += part;
  };
  if (bold) add("1");
  if (fg) add(Sprintf("38;2;%d;%d;%d", fg->r, fg->g, fg->b));
  if (bg) add(Sprintf("48;2;%d;%d;%d", bg->r, bg->g, bg->b));
  if (sgr.empty()) return std::string(text);
  std::string out = "\x1b[" + sgr + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

std::optional<Size> GetSize(int fd) {
  winsize ws{};
  // A zero column or row count is taken as no known size, not as an empty window.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

Result<RawMode> RawMode::Enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Fail(SysError("tcgetattr", "", errno));
  // cfmakeraw turns off echo, line editing and the signal characters, so Ctrl+C arrives as byte 3
  // ("ctrl+c" in DecodeKeys) instead of as SIGINT. VMIN 1 with VTIME 0 makes each read wait for at
  // least one byte, with no timeout.
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Fail(SysError("tcsetattr", "", errno));
  return RawMode(fd, saved);
}

// The moved-from RawMode gets fd -1, so only one of the two restores the settings.
RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

RawMode::~RawMode() {
  // Puts back the settings that Enter read; a failure here is ignored.
  if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
}

// Names each key in bytes read in raw mode, in the order they came.
std::vector<std::string> DecodeKeys(std::string_view bytes) {
  std::vector<std::string> keys;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      if (i + 1 >= bytes.size()) {
        keys.emplace_back("esc");
        ++i;
        continue;
      }
      const char k = bytes[i + 1];
      // ESC followed by anything other than [ or O is a key of its own, and the next byte is
      // decoded alone: Alt+x arrives as "esc" and then "x".
      if (k != '[' && k != 'O') {
        keys.emplace_back("esc");
        ++i;
        continue;
      }
      size_t j = i + 2;
      while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
             static_cast<unsigned char>(bytes[j]) <= 0x3F) {
        ++j;
      }
      // A sequence cut off by the end of the bytes gives one "unknown" and ends the decoding;
      // nothing after it is named.
      if (j >= bytes.size()) {
        keys.emplace_back("unknown");
        break;
      }
      const char final_byte = bytes[j];
      // Only arrows without parameters get names: ESC [A and ESC OA are "up", while ESC [1;5A is
      // "unknown", with its whole sequence consumed.
      const bool bare = j == i + 2;
      std::string name = "unknown";
      if (bare && final_byte == 'A') name = "up";
      if (bare && final_byte == 'B') name = "down";
      if (bare && final_byte == 'C') name = "right";
      if (bare && final_byte == 'D') name = "left";
      keys.push_back(std::move(name));
      i = j + 1;
      continue;
    }
    // Enter, tab and backspace are checked before the ctrl+ range, which holds their bytes 13, 10,
    // 9 and 8, so ctrl+m, ctrl+j, ctrl+i and ctrl+h never come out.
    if (c == '\r' || c == '\n') {
      keys.emplace_back("enter");
    } else if (c == '\t') {
      keys.emplace_back("tab");
    } else if (c == 0x7F || c == 0x08) {
      keys.emplace_back("backspace");
    } else if (c >= 1 && c <= 26) {
      keys.push_back(std::string("ctrl+") + static_cast<char>('a' + c - 1));
    } else if (c < 0x20) {
      // This covers byte 0 and bytes 28 to 31.
      keys.emplace_back("unknown");
    } else {
      // Any other byte starts a UTF-8 sequence that is taken whole as the key's name, so "é" is
      // one key of two bytes.
      const auto d = utf8::Decode(bytes.substr(i));
      keys.emplace_back(bytes.substr(i, d.width));
      i += d.width;
      continue;
    }
    ++i;
  }
  return keys;
}

}  // namespace zorv::base::term
