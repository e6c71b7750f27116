#include "base/xml.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/infile.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zorv::base::xml {
namespace {

constexpr std::string_view kXmlURL = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsPrefix = "xmlns";
constexpr std::string_view kXmlPrefix = "xml";

constexpr bool IsNameByte(unsigned c) {
  return ('A' <= c && c <= 'Z') || ('a' <= c && c <= 'z') || ('0' <= c && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-';
}

// Byte classes for the fast loops: a set entry stops the run and goes to the careful path.
using Table = std::array<bool, 256>;

constexpr Table MakeTextTable(int quote, bool cdata) {
  Table t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = (c < 0x20 && c != '\t') || c >= 0x80;
  }
  t['\r'] = t['\n'] = true;
  if (quote >= 0) {
    t['<'] = t['&'] = true;
    t[static_cast<unsigned>(quote)] = true;
  } else {
    t[']'] = t['>'] = true;
    if (!cdata) t['<'] = t['&'] = true;
  }
  return t;
}

constexpr Table kTextTable = MakeTextTable(-1, false);
constexpr Table kCdataTable = MakeTextTable(-1, true);
constexpr Table kDquoteTable = MakeTextTable('"', false);
constexpr Table kSquoteTable = MakeTextTable('\'', false);

constexpr Table MakeNameTable() {
  Table t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = c >= 0x80 || IsNameByte(c);
  return t;
}
constexpr Table kNameTable = MakeNameTable();

constexpr Table MakeAsciiNameTable() {
  Table t{};
  for (unsigned c = 0; c < 0x80; ++c) t[c] = IsNameByte(c);
  return t;
}
constexpr Table kAsciiNameTable = MakeAsciiNameTable();

// One rune from `s` at `i`, as the original decoder's UTF-8 reader takes it: an invalid
// sequence gives -1 and advances one byte.
int32_t DecodeRune(std::string_view s, size_t& i) {
  const utf8::Decoded d = utf8::Decode(s.substr(i));
  i += d.width;
  return d.valid ? static_cast<int32_t>(d.rune) : -1;
}

// Letters of names, approximated above Latin-1: any rune there counts as a letter.
bool IsNameStart(int32_t r) {
  if (r < 0x80) return ('A' <= r && r <= 'Z') || ('a' <= r && r <= 'z') || r == '_' || r == ':';
  if (r < 0xC0 || r == 0xD7 || r == 0xF7) return false;
  return true;
}
bool IsNameRest(int32_t r) {
  if (r < 0x80) return IsNameByte(static_cast<unsigned>(r));
  if (r == 0xB7) return true;
  return IsNameStart(r);
}

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  // Names are nearly always ASCII, where every byte decides alone.
  const auto first_byte = static_cast<unsigned char>(s[0]);
  if (first_byte < 0x80 && IsNameStart(first_byte)) {
    size_t k = 1;
    while (k < s.size() && kAsciiNameTable[static_cast<unsigned char>(s[k])]) ++k;
    if (k == s.size()) return true;
    if (static_cast<unsigned char>(s[k]) < 0x80) return false;
  }
  size_t i = 0;
  const int32_t first = DecodeRune(s, i);
  if (first < 0 || !IsNameStart(first)) return false;
  while (i < s.size()) {
    const int32_t r = DecodeRune(s, i);
    if (r < 0 || !IsNameRest(r)) return false;
  }
  return true;
}

bool InCharacterRange(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The value of `param` in the body of an XML declaration, found as loosely as the original
// decoder finds it ("version='1.0'" or "version=\"1.0\"", no blanks around "=").
std::string_view ProcInstParam(std::string_view param_name, std::string_view s) {
  const std::string param = std::string(param_name) + "=";
  const size_t lenp = param.size();
  size_t i = 0;
  char sep = 0;
  while (i < s.size()) {
    const std::string_view sub = s.substr(i);
    const size_t k = sub.find(param);
    if (k == std::string_view::npos || lenp + k >= sub.size()) return {};
    i += lenp + k + 1;
    const char c = sub[lenp + k];
    if (c == '\'' || c == '"') {
      sep = c;
      break;
    }
  }
  if (sep == 0) return {};
  const size_t j = s.substr(i).find(sep);
  if (j == std::string_view::npos) return {};
  return s.substr(i, j);
}

// Splits a raw name at its one colon; names with none, more than one, or an empty side stay
// whole in Local.
Name SplitName(std::string_view raw) {
  // Names are short: a plain loop beats a call to search them.
  size_t first = std::string_view::npos;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != ':') continue;
    if (first != std::string_view::npos) return Name{{}, raw};
    first = i;
  }
  if (first == std::string_view::npos || first == 0 || first + 1 == raw.size()) {
    return Name{{}, raw};
  }
  return Name{raw.substr(0, first), raw.substr(first + 1)};
}

}  // namespace

// ---- sources --------------------------------------------------------------------------------

Result<size_t> StringSource::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), text_.size());
  std::memcpy(buf.data(), text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

Result<size_t> IstreamSource::Read(std::span<char> buf) {
  if (in_.bad()) return Fail(ReadError(in_));
  in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (in_.bad()) return Fail(ReadError(in_));
  return static_cast<size_t>(in_.gcount());
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  const int fd = ZORV_TRY(fs::OpenInput(path));
  return std::unique_ptr<FileSource>(new FileSource(fd, path));
}

FileSource::~FileSource() { ::close(fd_); }

Result<size_t> FileSource::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SysError("read", path_, errno));
  }
}

Result<size_t> WrappedSource::Read(std::span<char> buf) {
  while (stage_ < 3) {
    if (stage_ == 1) {
      const size_t n = ZORV_TRY(inner_.Read(buf));
      if (n > 0) return n;
      stage_ = 2;
      done_ = 0;
      continue;
    }
    const std::string& part = stage_ == 0 ? prefix_ : suffix_;
    if (done_ < part.size()) {
      const size_t n = std::min(buf.size(), part.size() - done_);
      std::memcpy(buf.data(), part.data() + done_, n);
      done_ += n;
      return n;
    }
    ++stage_;
    done_ = 0;
  }
  return size_t{0};
}

// ---- attribute lookups ----------------------------------------------------------------------

const Attr* FindAttr(const Token& token, std::string_view local) {
  for (const Attr& a : token.attrs) {
    if (a.name.Local == local) return &a;
  }
  return nullptr;
}

std::string_view AttrValue(const Token& token, std::string_view local) {
  const Attr* a = FindAttr(token, local);
  return a ? a->value : std::string_view{};
}

// ---- the decoder ----------------------------------------------------------------------------

// The first character problem of a text. It ends the text where it is met: reading on to the
// text's end first, as the decoder this one follows does, would let an endless text (a device
// of zeros) hold the reader forever.
struct Decoder::CharCheck {
  std::optional<std::string> message;
  bool truncated = false;
  void Note(std::string m, bool at_end = false) {
    if (!message) {
      message = std::move(m);
      truncated = at_end;
    }
  }
};

Decoder::Decoder(Source& source, Options options)
    : source_(source), options_(options), buf_(std::max<size_t>(options.buffer_size, 1)) {
  p_ = e_ = buf_.data();
}

Decoder::~Decoder() = default;

void Decoder::SetError(Error e) {
  if (!err_) err_ = std::move(e);
}

void Decoder::SyntaxError(std::string_view message, ErrorKind kind) {
  SetError(Error(Sprintf("XML syntax error on line %d: %s", line_, message), kind));
}

bool Decoder::Fill() {
  if (eof_ || err_) return false;
  auto n = source_.Read(std::span<char>(buf_.data(), buf_.size()));
  if (!n) {
    SetError(std::move(n).error());
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  p_ = buf_.data();
  e_ = p_ + *n;
  return true;
}

inline int Decoder::Getc() {
  if (p_ == e_ && !Fill()) return -1;
  const auto c = static_cast<unsigned char>(*p_++);
  if (c == '\n') ++line_;
  return c;
}

inline void Decoder::Ungetc(int c) {
  --p_;
  if (c == '\n') --line_;
}

inline int Decoder::MustGetc() {
  const int c = Getc();
  if (c < 0 && !err_) [[unlikely]]
    SyntaxError("unexpected EOF", ErrorKind::eof);
  return c;
}

void Decoder::SkipSpace() {
  for (;;) {
    for (; p_ < e_; ++p_) {
      const char c = *p_;
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\r' && c != '\t') {
        return;
      }
    }
    if (!Fill()) return;
  }
}

bool Decoder::ReadName(std::string& out) {
  if (p_ == e_ && !Fill()) {
    if (!err_) SyntaxError("unexpected EOF", ErrorKind::eof);
    return false;
  }
  const auto c = static_cast<unsigned char>(*p_);
  if (c < 0x80 && !IsNameByte(c)) return false;
  const char* s = p_++;
  for (;;) {
    while (p_ < e_ && kNameTable[static_cast<unsigned char>(*p_)]) ++p_;
    out.append(s, p_);
    if (p_ < e_) return true;
    if (!Fill()) {
      if (!err_) SyntaxError("unexpected EOF", ErrorKind::eof);
      return false;
    }
    s = p_;
  }
}

bool Decoder::ReadCheckedName(std::string& out) {
  const size_t start = out.size();
  if (!ReadName(out)) return false;
  const std::string_view name = std::string_view(out).substr(start);
  if (!IsName(name)) {
    SyntaxError(Sprintf("invalid XML name: %s", name));
    return false;
  }
  return true;
}

void Decoder::CheckRune(uint32_t rune, CharCheck& check) {
  if (!InCharacterRange(rune)) check.Note(Sprintf("illegal character code U+%04X", rune));
}

bool Decoder::ReadEntity(std::string* out, CharCheck& check) {
  std::string ent = "&";
  std::optional<uint32_t> rune;
  std::string_view named;
  int b = MustGetc();
  if (b < 0) return false;
  if (b == '#') {
    ent += '#';
    if ((b = MustGetc()) < 0) return false;
    int base = 10;
    if (b == 'x') {
      base = 16;
      ent += 'x';
      if ((b = MustGetc()) < 0) return false;
    }
    const size_t start = ent.size();
    while (('0' <= b && b <= '9') || (base == 16 && 'a' <= b && b <= 'f') ||
           (base == 16 && 'A' <= b && b <= 'F')) {
      ent += static_cast<char>(b);
      if ((b = MustGetc()) < 0) return false;
    }
    if (b != ';') {
      Ungetc(b);
    } else {
      const std::string_view digits = std::string_view(ent).substr(start);
      ent += ';';
      uint64_t n = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
      if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() &&
          n <= 0x10FFFF) {
        // A surrogate code point cannot be encoded; it reads as the replacement character.
        rune = (n >= 0xD800 && n <= 0xDFFF) ? 0xFFFD : static_cast<uint32_t>(n);
      }
    }
  } else {
    Ungetc(b);
    if (!ReadName(ent) && err_) return false;
    if ((b = MustGetc()) < 0) return false;
    if (b != ';') {
      Ungetc(b);
    } else {
      const std::string name = ent.substr(1);
      ent += ';';
      if (IsName(name)) {
        if (name == "lt")
          named = "<";
        else if (name == "gt")
          named = ">";
        else if (name == "amp")
          named = "&";
        else if (name == "apos")
          named = "'";
        else if (name == "quot")
          named = "\"";
      }
    }
  }
  if (rune) {
    CheckRune(*rune, check);
    if (out) AppendUtf8(*out, *rune);
    return true;
  }
  if (!named.empty()) {
    if (out) out->append(named);
    return true;
  }
  if (ent.back() != ';') ent += " (no semicolon)";
  SyntaxError("invalid character entity " + ent);
  return false;
}

namespace {

// The end of the run from `p` that needs nothing but a copy: bytes the table lets through, line
// feeds (counted into `line`) and whole, legal UTF-8 sequences. The run stops at the first byte
// that needs the careful path, which then decides about it as if the run had not been taken.
//
// The wide step takes 16 bytes at a time and stops only at a control byte other than tab and
// line feed, a high byte or one of `Specials` (the printable stops of the table at hand); the
// line feeds it passes are counted by their bits.

// The set bits of `m`, counted one by one: the baseline instruction set has no population
// count, and a 16-byte step rarely holds more than one line feed.
inline int LowBits(unsigned m) {
  int n = 0;
  for (; m != 0; m &= m - 1) ++n;
  return n;
}

template <char... Specials>
inline const char* WideRun(const char* p, const char* e, int64_t& line) {
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, so the high bytes count as below 0x20 as well.
    const __m128i feeds = _mm_cmpeq_epi8(v, lf);
    __m128i stop =
        _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), feeds), _mm_cmplt_epi8(v, below));
    ((stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(Specials)))), ...);
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto lines = static_cast<unsigned>(_mm_movemask_epi8(feeds));
    if (stops != 0) {
      const int k = __builtin_ctz(stops);
      line += LowBits(lines & ((1u << k) - 1));
      return p + k;
    }
    line += LowBits(lines);
    p += 16;
  }
  return p;
}

template <char... Specials>
const char* PlainRun(const Table& table, const char* p, const char* e, int64_t& line) {
  while (p < e) {
    p = WideRun<Specials...>(p, e, line);
    if (p == e) break;
    const auto b = static_cast<unsigned char>(*p);
    if (!table[b]) {
      ++p;
      continue;
    }
    if (b == '\n') {
      ++line;
      ++p;
      continue;
    }
    if (b < 0x80) return p;
    const utf8::Decoded d = utf8::Decode(std::string_view(p, static_cast<size_t>(e - p)));
    if (!d.valid || !InCharacterRange(d.rune)) return p;
    p += d.width;
  }
  return p;
}

}  // namespace

bool Decoder::ReadText(int quote, bool cdata, std::string* out) {
  const Table& table = quote == '"'    ? kDquoteTable
                       : quote == '\'' ? kSquoteTable
                       : cdata         ? kCdataTable
                                       : kTextTable;
  CharCheck check;
  int brackets = 0;  // "]" bytes right before the current one
  bool after_cr = false;
  for (;;) {
    if (check.message) break;
    // The LF of a CR LF pair was already written as the CR's.
    if (after_cr && p_ < e_ && *p_ == '\n') {
      ++p_;
      ++line_;
      after_cr = false;
    }
    const char* s = p_;
    p_ = quote == '"'    ? PlainRun<'<', '&', '"'>(table, p_, e_, line_)
         : quote == '\'' ? PlainRun<'<', '&', '\''>(table, p_, e_, line_)
         : cdata         ? PlainRun<']', '>'>(table, p_, e_, line_)
                         : PlainRun<'<', '&', ']', '>'>(table, p_, e_, line_);
    if (p_ != s) {
      if (out) out->append(s, p_);
      brackets = 0;
      after_cr = false;
    }
    if (p_ == e_) {
      if (Fill()) continue;
      if (err_) return false;
      if (cdata) {
        SyntaxError("unexpected EOF in CDATA section", ErrorKind::eof);
        return false;
      }
      break;  // the text ends with the input
    }
    const auto b = static_cast<unsigned char>(*p_++);
    if (quote >= 0 && b == quote) break;
    switch (b) {
      case '<':
        if (quote >= 0) {
          SyntaxError("unescaped < inside quoted string");
          return false;
        }
        --p_;
        goto done;
      case ']':
        if (out) *out += ']';
        brackets = std::min(brackets + 1, 2);
        after_cr = false;
        continue;
      case '>':
        if (brackets == 2) {
          if (cdata) {
            if (out) out->resize(out->size() - 2);
            goto done;
          }
          SyntaxError("unescaped ]]> not in CDATA section");
          return false;
        }
        if (out) *out += '>';
        break;
      case '&':
        if (!ReadEntity(out, check)) return false;
        break;
      case '\r':
        if (out) *out += '\n';
        brackets = 0;
        after_cr = true;
        continue;
      case '\n':
        ++line_;
        if (!after_cr && out) *out += '\n';
        break;
      default:
        if (b < 0x80) {
          CheckRune(b, check);
          if (out) *out += static_cast<char>(b);
          break;
        }
        {
          // A multi-byte sequence, read byte by byte since it may cross a chunk boundary.
          if (out) *out += static_cast<char>(b);
          utf8::Lead lead;
          if (!utf8::ReadLead(static_cast<uint8_t>(b), lead)) {
            check.Note("invalid UTF-8");
            break;
          }
          const int need = lead.continuation;
          uint32_t cp = lead.bits;
          bool ok = true;
          for (int k = 0; k < need; ++k) {
            const int c = Getc();
            if (c < 0) {
              if (err_) return false;
              check.Note("invalid UTF-8", /*at_end=*/true);
              ok = false;
              break;
            }
            if (!utf8::FitsContinuation(lead, k, static_cast<uint8_t>(c))) {
              check.Note("invalid UTF-8");
              Ungetc(c);
              ok = false;
              break;
            }
            if (out) *out += static_cast<char>(c);
            cp = cp << 6 | (static_cast<uint32_t>(c) & 0x3F);
          }
          if (ok) CheckRune(cp, check);
        }
        break;
    }
    brackets = 0;
    after_cr = false;
  }
done:
  if (check.message) {
    SyntaxError(*check.message, check.truncated ? ErrorKind::eof : ErrorKind::invalid);
    return false;
  }
  return true;
}

std::string_view Decoder::Translate(std::string_view space, std::string_view local,
                                    bool element) const {
  if (space == kXmlnsPrefix) return space;
  if (space.empty() && !element) return space;
  if (space.empty() && local == kXmlnsPrefix) return space;
  if (space == kXmlPrefix) space = kXmlURL;
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->prefix == space) return it->uri;
  }
  return space;
}

bool Decoder::PushElement(const Name& name, uint32_t bindings) {
  if (frames_.size() >= options_.max_depth) {
    SetError(Error("exceeded max depth", ErrorKind::invalid));
    return false;
  }
  Frame f{stack_names_.size(), static_cast<uint32_t>(name.Space.size()),
          static_cast<uint32_t>(name.Local.size()), bindings};
  stack_names_.append(name.Space);
  stack_names_.append(name.Local);
  frames_.push_back(f);
  return true;
}

bool Decoder::PopElement(const Name& name) {
  if (frames_.empty()) {
    SyntaxError(Sprintf("unexpected end element </%s>", name.Local));
    return false;
  }
  const Frame& f = frames_.back();
  const std::string_view space(stack_names_.data() + f.offset, f.space_len);
  const std::string_view local(stack_names_.data() + f.offset + f.space_len, f.local_len);
  if (local != name.Local) {
    SyntaxError(Sprintf("element <%s> closed by </%s>", local, name.Local));
    return false;
  }
  if (space != name.Space) {
    SyntaxError(Sprintf("element <%s> in space %s closed by </%s> in space %s", local, space,
                        name.Local, name.Space.empty() ? std::string_view("\"\"") : name.Space));
    return false;
  }
  translated_.assign(name.Space);
  token_.name.Space = translated_;
  for (uint32_t i = 0; i < f.bindings; ++i) bindings_.pop_back();
  stack_names_.resize(f.offset);
  frames_.pop_back();
  return true;
}

Decoder::Raw Decoder::ReadStartElement() {
  tok_buf_.clear();
  attr_spans_.clear();
  if (!ReadCheckedName(tok_buf_)) {
    if (!err_) SyntaxError("expected element name after <");
    return Raw::error;
  }
  const size_t name_len = tok_buf_.size();
  bool empty = false;
  for (;;) {
    SkipSpace();
    int b = MustGetc();
    if (b < 0) return Raw::error;
    if (b == '/') {
      empty = true;
      if ((b = MustGetc()) < 0) return Raw::error;
      if (b != '>') {
        SyntaxError("expected /> in element");
        return Raw::error;
      }
      break;
    }
    if (b == '>') break;
    Ungetc(b);
    AttrSpan a{tok_buf_.size(), 0, 0, 0};
    if (!ReadCheckedName(tok_buf_)) {
      if (!err_) SyntaxError("expected attribute name in element");
      return Raw::error;
    }
    a.name_len = tok_buf_.size() - a.name;
    SkipSpace();
    if ((b = MustGetc()) < 0) return Raw::error;
    if (b != '=') {
      SyntaxError("attribute name without = in element");
      return Raw::error;
    }
    SkipSpace();
    if ((b = MustGetc()) < 0) return Raw::error;
    if (b != '"' && b != '\'') {
      SyntaxError("unquoted or missing attribute value in element");
      return Raw::error;
    }
    a.value = tok_buf_.size();
    if (!ReadText(b, false, &tok_buf_)) return Raw::error;
    a.value_len = tok_buf_.size() - a.value;
    attr_spans_.push_back(a);
  }

  // Views are made only now: the buffer may have moved while it grew.
  const std::string_view all = tok_buf_;
  const Name raw = SplitName(all.substr(0, name_len));
  attrs_.clear();
  attrs_.reserve(attr_spans_.size());
  uint32_t bindings = 0;
  for (const AttrSpan& s : attr_spans_) {
    Attr a{SplitName(all.substr(s.name, s.name_len)), all.substr(s.value, s.value_len)};
    // Declarations apply to the element's own name and attributes, so they go first.
    if (a.name.Space == kXmlnsPrefix) {
      bindings_.push_back(Binding{std::string(a.name.Local), std::string(a.value)});
      ++bindings;
    } else if (a.name.Space.empty() && a.name.Local == kXmlnsPrefix) {
      bindings_.push_back(Binding{std::string(), std::string(a.value)});
      ++bindings;
    }
    attrs_.push_back(a);
  }
  for (Attr& a : attrs_) a.name.Space = Translate(a.name.Space, a.name.Local, false);
  token_ = Token{};
  token_.kind = Kind::start_element;
  token_.name = Name{Translate(raw.Space, raw.Local, true), raw.Local};
  token_.attrs = attrs_;
  if (!PushElement(token_.name, bindings)) return Raw::error;
  need_close_ = empty;
  return Raw::token;
}

Decoder::Raw Decoder::ReadEndElement() {
  tok_buf_.clear();
  if (!ReadCheckedName(tok_buf_)) {
    if (!err_) SyntaxError("expected element name after </");
    return Raw::error;
  }
  const Name raw = SplitName(tok_buf_);
  SkipSpace();
  const int b = MustGetc();
  if (b < 0) return Raw::error;
  if (b != '>') {
    SyntaxError(Sprintf("invalid characters between </%s and >", raw.Local));
    return Raw::error;
  }
  token_ = Token{};
  token_.kind = Kind::end_element;
  token_.name = Name{Translate(raw.Space, raw.Local, true), raw.Local};
  if (!PopElement(token_.name)) return Raw::error;
  return Raw::token;
}

Decoder::Raw Decoder::ReadProcInst() {
  tok_buf_.clear();
  if (!ReadCheckedName(tok_buf_)) {
    if (!err_) SyntaxError("expected target name after <?");
    return Raw::error;
  }
  const size_t target_len = tok_buf_.size();
  SkipSpace();
  int b0 = 0;
  for (;;) {
    const int b = MustGetc();
    if (b < 0) return Raw::error;
    tok_buf_ += static_cast<char>(b);
    if (b0 == '?' && b == '>') break;
    b0 = b;
  }
  const std::string_view target = std::string_view(tok_buf_).substr(0, target_len);
  const std::string_view body =
      std::string_view(tok_buf_).substr(target_len, tok_buf_.size() - target_len - 2);
  if (target == "xml") {
    const std::string_view ver = ProcInstParam("version", body);
    if (!ver.empty() && ver != "1.0") {
      SetError(Errorf("xml: unsupported version %q; only version 1.0 is supported", ver)
                   .WithKind(ErrorKind::invalid));
      return Raw::error;
    }
    const std::string_view enc = ProcInstParam("encoding", body);
    if (!enc.empty() && !EqualFoldAscii(enc, "utf-8")) {
      SetError(Errorf("xml: encoding %q declared but Decoder.CharsetReader is nil", enc)
                   .WithKind(ErrorKind::invalid));
      return Raw::error;
    }
  }
  token_ = Token{};
  token_.kind = Kind::proc_inst;
  token_.name.Local = target;
  token_.data = body;
  return Raw::token;
}

Decoder::Raw Decoder::ReadComment() {
  tok_buf_.clear();
  int b0 = 0, b1 = 0;
  for (;;) {
    const int b = MustGetc();
    if (b < 0) return Raw::error;
    tok_buf_ += static_cast<char>(b);
    if (b0 == '-' && b1 == '-') {
      if (b != '>') {
        SyntaxError("invalid sequence \"--\" not allowed in comments");
        return Raw::error;
      }
      break;
    }
    b0 = b1;
    b1 = b;
  }
  token_ = Token{};
  token_.kind = Kind::comment;
  token_.data = std::string_view(tok_buf_).substr(0, tok_buf_.size() - 3);
  return Raw::token;
}

Decoder::Raw Decoder::ReadDirective(int first) {
  // Only passed over: nothing declared here is ever applied, and nothing is fetched.
  tok_buf_.clear();
  tok_buf_ += static_cast<char>(first);
  int inquote = 0;
  int depth = 0;
  for (;;) {
    int b = MustGetc();
    if (b < 0) return Raw::error;
    if (inquote == 0 && b == '>' && depth == 0) break;
  handle:
    tok_buf_ += static_cast<char>(b);
    if (b == inquote) {
      inquote = 0;
    } else if (inquote != 0) {
    } else if (b == '\'' || b == '"') {
      inquote = b;
    } else if (b == '>') {
      --depth;
    } else if (b == '<') {
      static constexpr char kOpen[] = "!--";
      int i = 0;
      for (; i < 3; ++i) {
        if ((b = MustGetc()) < 0) return Raw::error;
        if (b != kOpen[i]) break;
      }
      if (i < 3) {
        tok_buf_.append(kOpen, static_cast<size_t>(i));
        ++depth;
        goto handle;
      }
      tok_buf_.pop_back();
      int b0 = 0, b1 = 0;
      for (;;) {
        if ((b = MustGetc()) < 0) return Raw::error;
        if (b0 == '-' && b1 == '-' && b == '>') break;
        b0 = b1;
        b1 = b;
      }
      // A comment inside stands as a blank, so the parts around it stay apart.
      tok_buf_ += ' ';
    }
  }
  token_ = Token{};
  token_.kind = Kind::directive;
  token_.data = tok_buf_;
  return Raw::token;
}

Decoder::Raw Decoder::ReadBang() {
  int b = MustGetc();
  if (b < 0) return Raw::error;
  if (b == '-') {
    if ((b = MustGetc()) < 0) return Raw::error;
    if (b != '-') {
      SyntaxError("invalid sequence <!- not part of <!--");
      return Raw::error;
    }
    return ReadComment();
  }
  if (b == '[') {
    static constexpr std::string_view kCdata = "CDATA[";
    for (char want : kCdata) {
      if ((b = MustGetc()) < 0) return Raw::error;
      if (b != want) {
        SyntaxError("invalid <![ sequence");
        return Raw::error;
      }
    }
    std::string* out = text_mode_ == TextMode::keep ? &text_buf_ : nullptr;
    text_buf_.clear();
    if (!ReadText(-1, true, out)) return Raw::error;
    token_ = Token{};
    token_.kind = Kind::char_data;
    token_.data = text_buf_;
    return Raw::token;
  }
  return ReadDirective(b);
}

Decoder::Raw Decoder::RawToken() {
  if (err_) return Raw::error;
  if (need_close_) {
    need_close_ = false;
    const Frame& f = frames_.back();
    tok_buf_.assign(stack_names_, f.offset + f.space_len, f.local_len);
    token_ = Token{};
    token_.kind = Kind::end_element;
    token_.name = Name{std::string_view(stack_names_.data() + f.offset, f.space_len), tok_buf_};
    if (!PopElement(token_.name)) return Raw::error;
    return Raw::token;
  }
  int b = Getc();
  if (b < 0) return err_ ? Raw::error : Raw::eof;
  if (b != '<') {
    Ungetc(b);
    text_buf_.clear();
    if (!ReadText(-1, false, text_mode_ == TextMode::keep ? &text_buf_ : nullptr)) {
      return Raw::error;
    }
    token_ = Token{};
    token_.kind = Kind::char_data;
    token_.data = text_buf_;
    return Raw::token;
  }
  if ((b = MustGetc()) < 0) return Raw::error;
  switch (b) {
    case '/':
      return ReadEndElement();
    case '?':
      return ReadProcInst();
    case '!':
      return ReadBang();
    default:
      Ungetc(b);
      return ReadStartElement();
  }
}

Result<const Token*> Decoder::Next() {
  for (;;) {
    if (err_) return Fail(*err_);
    if (ended_) return nullptr;
    switch (RawToken()) {
      case Raw::error:
        return Fail(*err_);
      case Raw::eof:
        if (!frames_.empty()) {
          SyntaxError("unexpected EOF", ErrorKind::eof);
          return Fail(*err_);
        }
        ended_ = true;
        return nullptr;
      case Raw::token:
        if (token_.kind == Kind::char_data && text_mode_ == TextMode::discard) continue;
        return &token_;
    }
  }
}

Result<void> Decoder::Skip() {
  const TextMode saved = text_mode_;
  text_mode_ = TextMode::discard;
  size_t depth = 0;
  Result<void> result;
  for (;;) {
    auto tok = Next();
    if (!tok) {
      result = Fail(std::move(tok).error());
      break;
    }
    if (*tok == nullptr) break;  // not reached: an open element makes the end an error
    if ((*tok)->kind == Kind::start_element) {
      ++depth;
    } else if ((*tok)->kind == Kind::end_element) {
      if (depth == 0) break;
      --depth;
    }
  }
  text_mode_ = saved;
  return result;
}

Result<void> Decoder::ReadOwnText(std::string& out) {
  const TextMode saved = text_mode_;
  Result<void> result;
  for (;;) {
    text_mode_ = TextMode::keep;
    auto tok = Next();
    if (!tok) {
      result = Fail(std::move(tok).error());
      break;
    }
    if (*tok == nullptr) break;
    const Kind kind = (*tok)->kind;
    if (kind == Kind::char_data) {
      out.append((*tok)->data);
    } else if (kind == Kind::start_element) {
      if (auto r = Skip(); !r) {
        result = r;
        break;
      }
    } else if (kind == Kind::end_element) {
      break;
    }
  }
  text_mode_ = saved;
  return result;
}

}  // namespace zorv::base::xml
