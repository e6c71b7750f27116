// A small pull tokenizer for the XML that test and coverage reports carry, with the manners of
// the decoder the program was first written against: markup declarations (an XML declaration,
// a DOCTYPE) are taken anywhere, several top-level elements are fine, undeclared prefixes stay
// as they are, attribute values keep literal newlines and tabs, CR LF and CR become LF, only the
// five predefined entities and numeric references are known, and characters outside the XML
// range are refused. It reads a Source in chunks, never loads a DTD or external entity, and caps
// the nesting depth, so memory stays bounded by the largest single token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::base::xml {

// A byte source read in chunks.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `buf.size()` bytes into `buf`; 0 means the input has ended.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// The bytes of a text held by the caller (it must outlive the source).
class StringSource : public Source {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view text_;
};

// A std::istream; a stream that goes bad fails with base::ReadError's text, which names the
// path and the cause for a base::InFile.
class IstreamSource : public Source {
 public:
  explicit IstreamSource(std::istream& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::istream& in_;
};

// A file read with read(2). Open and read errors are worded as the system's original file
// package words them ("open x: no such file or directory", "read x: is a directory").
class FileSource : public Source {
 public:
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// `prefix`, then everything `inner` gives, then `suffix`: the wrapping that lets a file with
// several top-level elements read as one document.
class WrappedSource : public Source {
 public:
  WrappedSource(std::string prefix, Source& inner, std::string suffix)
      : prefix_(std::move(prefix)), inner_(inner), suffix_(std::move(suffix)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string prefix_;
  Source& inner_;
  std::string suffix_;
  size_t done_ = 0;  // bytes of prefix, then of suffix, already given
  int stage_ = 0;    // 0 prefix, 1 inner, 2 suffix, 3 ended
};

// A qualified name: `Space` is the namespace the prefix is bound to, or the prefix itself when
// it is not declared; `Local` is the part after the colon.
struct Name {
  std::string_view Space;
  std::string_view Local;
};

struct Attr {
  Name name;
  std::string_view value;  // decoded
};

enum class Kind { start_element, end_element, char_data, comment, proc_inst, directive };

// One token. Every view stays valid until the next call on the decoder.
struct Token {
  Kind kind = Kind::char_data;
  Name name;                    // elements; for a processing instruction `Local` is the target
  std::span<const Attr> attrs;  // start elements, in document order, duplicates kept
  std::string_view data;        // decoded character data, or the body of the other kinds
};

// Whether character data is wanted. With `discard` it is still checked (entities, characters)
// but not kept, and no char_data tokens are returned.
enum class TextMode { keep, discard };

struct Options {
  size_t max_depth = 10000;         // deeper nesting fails with "exceeded max depth"
  size_t buffer_size = 256 * 1024;  // bytes read from the source at a time
};

// The first attribute whose local name is `local`, or nullptr.
const Attr* FindAttr(const Token& token, std::string_view local);
// The value of that attribute, or "" when there is none.
std::string_view AttrValue(const Token& token, std::string_view local);

// The pull tokenizer. Syntax errors read "XML syntax error on line N: <what>"; errors met
// because the input ended inside the document ("unexpected EOF", a character cut in two) have
// the kind ErrorKind::eof; read errors of the source are returned unchanged. After an error
// every call returns the same error.
class Decoder {
 public:
  explicit Decoder(Source& source, Options options = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next token, or nullptr once a well-formed input has ended.
  Result<const Token*> Next();

  // Right after a start element: consumes everything up to and including its end element.
  Result<void> Skip();

  // Right after a start element: appends its own character data (text and CDATA directly
  // inside it; not nested elements' text, not comments) to `out` and consumes the element.
  Result<void> ReadOwnText(std::string& out);

  void set_text_mode(TextMode mode) { text_mode_ = mode; }
  TextMode text_mode() const { return text_mode_; }

  // The current line, counted from 1.
  int64_t line() const { return line_; }
  // The number of open elements.
  size_t depth() const { return frames_.size(); }

 private:
  enum class Raw { token, eof, error };
  struct Frame {
    size_t offset;  // into stack_names_: space then local
    uint32_t space_len;
    uint32_t local_len;
    uint32_t bindings;  // namespace bindings declared on this element
  };
  struct Binding {
    std::string prefix;
    std::string uri;
  };
  struct AttrSpan {
    size_t name, name_len, value, value_len;
  };

  Raw RawToken();
  bool Fill();
  int Getc();
  void Ungetc(int c);
  int MustGetc();
  void SkipSpace();
  bool ReadName(std::string& out);
  bool ReadCheckedName(std::string& out);
  struct CharCheck;
  bool ReadText(int quote, bool cdata, std::string* out);
  bool ReadEntity(std::string* out, CharCheck& check);
  void CheckRune(uint32_t rune, CharCheck& check);
  Raw ReadStartElement();
  Raw ReadEndElement();
  Raw ReadProcInst();
  Raw ReadBang();
  Raw ReadComment();
  Raw ReadDirective(int first);
  std::string_view Translate(std::string_view space, std::string_view local, bool element) const;
  bool PushElement(const Name& name, uint32_t bindings);
  bool PopElement(const Name& name);
  void SyntaxError(std::string_view message, ErrorKind kind = ErrorKind::invalid);
  void SetError(Error e);

  Source& source_;
  Options options_;
  TextMode text_mode_ = TextMode::keep;
  std::vector<char> buf_;
  const char* p_ = nullptr;
  const char* e_ = nullptr;
  bool eof_ = false;
  std::optional<Error> err_;
  bool ended_ = false;
  int64_t line_ = 1;

  bool need_close_ = false;
  Token token_;
  std::string tok_buf_;   // raw names and attribute values of the current start element
  std::string text_buf_;  // character data of the current token
  std::vector<AttrSpan> attr_spans_;
  std::vector<Attr> attrs_;
  std::string translated_;  // end element's space, copied before its bindings go
  std::string stack_names_;
  std::vector<Frame> frames_;
  std::deque<Binding> bindings_;
};

}  // namespace zorv::base::xml
