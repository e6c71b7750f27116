#include "base/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/infile.h"
#include "support/testing.h"

namespace zorv::base::xml {
namespace {

// The tokens of `input` in a compact form, or "error: <text>" after the tokens read before it.
// Start elements print as <space|local a=v ...>, end elements as </local>, text as "text".
std::string Dump(std::string_view input, Options options = {}, TextMode mode = TextMode::keep) {
  StringSource src(input);
  Decoder d(src, options);
  d.set_text_mode(mode);
  std::string out;
  for (;;) {
    auto tok = d.Next();
    if (!tok) return out + "error: " + tok.error().message();
    if (*tok == nullptr) return out;
    const Token& t = **tok;
    switch (t.kind) {
      case Kind::start_element:
        out += "<";
        if (!t.name.Space.empty()) out += std::string(t.name.Space) + "|";
        out += std::string(t.name.Local);
        for (const Attr& a : t.attrs) {
          out += " ";
          if (!a.name.Space.empty()) out += std::string(a.name.Space) + "|";
          out += std::string(a.name.Local) + "=" + std::string(a.value);
        }
        out += ">";
        break;
      case Kind::end_element:
        out += "</" + std::string(t.name.Local) + ">";
        break;
      case Kind::char_data:
        out += "\"" + std::string(t.data) + "\"";
        break;
      case Kind::comment:
        out += "#comment";
        break;
      case Kind::proc_inst:
        out += "?" + std::string(t.name.Local);
        break;
      case Kind::directive:
        out += "!directive";
        break;
    }
  }
}

std::string Wrapped(std::string_view file) {
  return "<fake-root>" + std::string(file) + "</fake-root>";
}

struct Case {
  std::string name;
  std::string input;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Dump(c.input), c.want) << c.name;
    // The same input read one byte at a time gives the same tokens and errors, so nothing
    // depends on where the chunks of a stream happen to end.
    EXPECT_EQ(Dump(c.input, Options{.buffer_size = 1}), c.want) << c.name << " (1-byte reads)";
  }
}

TEST(XmlDecoder, AcceptsWhatReportFilesCarryInsideTheWrapper) {
  RunCases({
      {"declaration inside the wrapper", Wrapped("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>"),
       "<fake-root>?xml<a></a></fake-root>"},
      {"declaration spelled in other cases", Wrapped("<?xml version='1.0' encoding='Utf-8'?>"),
       "<fake-root>?xml</fake-root>"},
      {"byte-order mark", Wrapped("\xEF\xBB\xBF<a/>"),
       "<fake-root>\"\xEF\xBB\xBF\"<a></a></fake-root>"},
      {"doctype with an internal subset and a comment",
       Wrapped("<!DOCTYPE a [<!ENTITY x \"y>\"><!-- c > -->]><a/>"),
       "<fake-root>!directive<a></a></fake-root>"},
      {"several top-level elements", Wrapped("<a/><b></b>"),
       "<fake-root><a></a><b></b></fake-root>"},
      {"plain text", Wrapped("hello"), "<fake-root>\"hello\"</fake-root>"},
      {"duplicate attributes are kept in order", "<a x=\"1\" x=\"2\"/>", "<a x=1 x=2></a>"},
      {"attributes without blanks between them", "<a x=\"1\"y='2'/>", "<a x=1 y=2></a>"},
      {"undeclared prefix stays as the space", "<ns:testsuite p:name=\"n\"></ns:testsuite>",
       "<ns|testsuite p|name=n></testsuite>"},
      {"declared prefix and default namespace",
       "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:x p:a=\"1\" b=\"2\"/></r>",
       "<urn:d|r xmlns=urn:d xmlns|p=urn:p><urn:p|x urn:p|a=1 b=2></x></r>"},
      {"newline and tab stay in attribute values", "<a m=\"x\ny\tz\"/>", "<a m=x\ny\tz></a>"},
      {"CR LF and CR become LF in text and attributes", "<a m=\"1\r\n2\r3\">x\r\ny\rz\r\r\n</a>",
       "<a m=1\n2\n3>\"x\ny\nz\n\n\"</a>"},
      {"the five entities and numeric references",
       "<a v=\"&lt;&quot;\">&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x1F600;&#13;</a>",
       "<a v=<\">\"<>&'\"AB\xF0\x9F\x98\x80\r\"</a>"},
      {"a surrogate reference reads as the replacement character", "<a>&#xD800;</a>",
       "<a>\"\xEF\xBF\xBD\"</a>"},
      {"CDATA keeps markup, brackets and CR rules",
       "<a><![CDATA[<b>&amp;]]]]><![CDATA[x\r\n]]></a>", "<a>\"<b>&amp;]]\"\"x\n\"</a>"},
      {"comment with a lone dash and a PI", "<a><!-- - --><?pi data ? ?></a>",
       "<a>#comment?pi</a>"},
      {"ESC inside a comment is not checked", "<a><!-- \x1b --></a>", "<a>#comment</a>"},
      {"no XML declaration outside a document is needed", "", ""},
  });
}

TEST(XmlDecoder, RefusesWhatTheOriginalDecoderRefuses) {
  RunCases({
      {"unknown entity", "<a>&nbsp;</a>",
       "<a>error: XML syntax error on line 1: invalid character entity &nbsp;"},
      {"entity declared in the DOCTYPE is still unknown",
       "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
       "!directive<a>error: XML syntax error on line 1: invalid character entity &x;"},
      {"bare ampersand", "<a>a & b</a>",
       "<a>error: XML syntax error on line 1: invalid character entity & (no semicolon)"},
      {"entity without semicolon", "<a>&amp x</a>",
       "<a>error: XML syntax error on line 1: invalid character entity &amp (no semicolon)"},
      {"reference beyond Unicode", "<a>&#1114112;</a>",
       "<a>error: XML syntax error on line 1: invalid character entity &#1114112;"},
      {"raw ESC", "<a>x\x1b[0m</a>",
       "<a>error: XML syntax error on line 1: illegal character code U+001B"},
      {"referenced ESC", "<a>&#27;</a>",
       "<a>error: XML syntax error on line 1: illegal character code U+001B"},
      {"referenced NUL in an attribute", "<a v=\"&#0;\"/>",
       "error: XML syntax error on line 1: illegal character code U+0000"},
      {"U+FFFE", "<a>\xEF\xBF\xBE</a>",
       "<a>error: XML syntax error on line 1: illegal character code U+FFFE"},
      {"invalid UTF-8", "<a>\xC3\x28</a>", "<a>error: XML syntax error on line 1: invalid UTF-8"},
      {"encoded surrogate", "<a>\xED\xA0\x80</a>",
       "<a>error: XML syntax error on line 1: invalid UTF-8"},
      {"a bad character is reported where it is met", "<a>\x1b &nbsp;</a>",
       "<a>error: XML syntax error on line 1: illegal character code U+001B"},
      {"encoding other than UTF-8", Wrapped("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
       "<fake-root>error: xml: encoding \"ISO-8859-1\" declared but Decoder.CharsetReader is nil"},
      {"version other than 1.0", "<?xml version=\"1.1\"?>",
       "error: xml: unsupported version \"1.1\"; only version 1.0 is supported"},
      {"mismatched end tag", "<a>\n\n<b></a>",
       "<a>\"\n\n\"<b>error: XML syntax error on line 3: element <b> closed by </a>"},
      {"end tag in another space", "<a:x></b:x>",
       "<a|x>error: XML syntax error on line 1: element <x> in space a closed by </x> in space b"},
      {"end tag without a start", "</a>",
       "error: XML syntax error on line 1: unexpected end element </a>"},
      {"unquoted attribute value", "<a x=1/>",
       "error: XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"attribute without a value", "<a x/>",
       "error: XML syntax error on line 1: attribute name without = in element"},
      {"< inside an attribute value", "<a x=\"<\"/>",
       "error: XML syntax error on line 1: unescaped < inside quoted string"},
      {"]]> in text", "<a>]]></a>",
       "<a>error: XML syntax error on line 1: unescaped ]]> not in CDATA section"},
      {"name starting with a digit", "<1a/>",
       "error: XML syntax error on line 1: invalid XML name: 1a"},
      {"blank after <", "< a/>",
       "error: XML syntax error on line 1: expected element name after <"},
      {"junk in an end tag", "<a></a b>",
       "<a>error: XML syntax error on line 1: invalid characters between </a and >"},
      {"bad <! sequence", "<a><!-x--></a>",
       "<a>error: XML syntax error on line 1: invalid sequence <!- not part of <!--"},
      {"double dash inside a comment", "<a><!-- x -- y --></a>",
       "<a>error: XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"bad <![ sequence", "<a><![CDAT[x]]></a>",
       "<a>error: XML syntax error on line 1: invalid <![ sequence"},
  });
}

// Text runs are copied whole up to what needs a look; line feeds, CR LF pairs and UTF-8
// sequences inside them must come out, and count lines, as one byte at a time.
TEST(XmlDecoder, LongTextRunsKeepLinesNewlinesAndCharacters) {
  RunCases({
      {"lines counted through a run", "<a>one\ntwo\nthree\n\x1b</a>",
       "<a>error: XML syntax error on line 4: illegal character code U+001B"},
      {"CR LF and a lone CR", "<a>x\r\ny\rz\r\n\r\n</a>", "<a>\"x\ny\nz\n\n\"</a>"},
      {"CR LF across the text end and lines after it", "<a>x\r</a>\n<b>\x01</b>",
       "<a>\"x\n\"</a>\"\n\"<b>error: XML syntax error on line 2: illegal character code U+0001"},
      {"multi-byte characters inside a run", "<a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ok</a>",
       "<a>\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ok\"</a>"},
      {"an illegal character after legal ones", "<a>\xC3\xA9\xEF\xBF\xBF</a>",
       "<a>error: XML syntax error on line 1: illegal character code U+FFFF"},
      {"a cut sequence", "<a>ab\xE2\x82</a>",
       "<a>error: XML syntax error on line 1: invalid UTF-8"},
      {"attribute values", "<a v=\"l1\nl2\r\nl3 \xC3\xA9\"/>", "<a v=l1\nl2\nl3 \xC3\xA9></a>"},
  });
}

// Plain bytes are skipped a word at a time (8 or 16 bytes): a byte that needs care must be found
// wherever it falls in the first or a later word, in text, CDATA and attribute values alike.
TEST(XmlDecoder, EveryStopIsFoundAtEveryPlaceOfAWord) {
  struct Stop {
    std::string raw, text;  // as written, and as read ("" where it is an error)
  };
  const Stop stops[] = {{"&amp;", "&"}, {"\r", "\n"},     {"\r\n", "\n"},
                        {"\t", "\t"},   {"\n", "\n"},     {"\xC3\xA9", "\xC3\xA9"},
                        {"]", "]"},     {">", ">"},       {"<", ""},
                        {"\"", "\""},   {"'", "'"},       {"\x01", ""},
                        {"\x1f", ""},   {"\x7f", "\x7f"}, {"\xFF", ""}};
  // Every input fits one chunk: the words are those of a single read.
  const Options one_chunk{.buffer_size = 512};
  for (size_t at = 0; at < 34; ++at) {
    const std::string before(at, 'a'), after(33 - at, 'b');
    for (const Stop& stop : stops) {
      SCOPED_TRACE(::testing::Message()
                   << "at " << at << ", stop " << ::testing::PrintToString(stop.raw));
      const std::string run = before + stop.raw + after;
      const std::string want = before + stop.text + after;
      const std::string text = Dump("<a>" + run + "</a>", one_chunk);
      const std::string cdata = Dump("<a><![CDATA[" + run + "]]></a>", one_chunk);
      const std::string attr = Dump("<a v=\"" + run + "\"/>", one_chunk);
      if (stop.raw == "<") {
        EXPECT_NE(text.find("error: "), std::string::npos) << text;
        EXPECT_EQ(cdata, "<a>\"" + run + "\"</a>");
        EXPECT_EQ(attr, "error: XML syntax error on line 1: unescaped < inside quoted string");
        continue;
      }
      if (stop.text.empty()) {
        EXPECT_NE(text.find("error: "), std::string::npos) << text;
        EXPECT_NE(attr.find("error: "), std::string::npos) << attr;
        continue;
      }
      EXPECT_EQ(text, "<a>\"" + want + "\"</a>");
      if (stop.raw != "&amp;") {
        EXPECT_EQ(cdata, "<a>\"" + want + "\"</a>");
      }
      if (stop.raw == "\"") {
        // The quote that opened the value ends it; the other kind is a plain byte.
        EXPECT_TRUE(attr.starts_with("error: XML syntax error on line 1: ")) << attr;
        EXPECT_EQ(Dump("<a v='" + run + "'/>", one_chunk), "<a v=" + want + "></a>");
        continue;
      }
      if (stop.raw == "'") {
        EXPECT_TRUE(Dump("<a v='" + run + "'/>", one_chunk)
                        .starts_with("error: XML syntax error on line 1: "));
      }
      EXPECT_EQ(attr, "<a v=" + want + "></a>");
    }
    // The end of the text, of a CDATA section and of a value.
    EXPECT_EQ(Dump("<a>" + before + "<b/></a>", one_chunk),
              "<a>" + (before.empty() ? "" : "\"" + before + "\"") + "<b></b></a>");
    EXPECT_EQ(Dump("<a><![CDATA[" + before + "]]></a>", one_chunk), "<a>\"" + before + "\"</a>");
    EXPECT_EQ(Dump("<a v=\"" + before + "\"/>", one_chunk), "<a v=" + before + "></a>");
  }
}

// Line feeds passed inside a word are counted too: the line of an error after a long run
// with feeds at every place of a word, whatever the chunks the source gives.
TEST(XmlDecoder, LinesAreCountedThroughWordsAndChunks) {
  std::string run;
  int feeds = 0;
  for (int i = 0; i < 60; ++i) {
    run += std::string(static_cast<size_t>(i % 19), i % 3 == 0 ? '\t' : 'x');
    run += i % 5 == 0 ? "\r\n" : "\n";
    ++feeds;
  }
  const std::string want = "error: XML syntax error on line " + std::to_string(1 + feeds) +
                           ": illegal character code U+0001";
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, size_t{31}, size_t{4096}}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
    const Options options{.buffer_size = chunk};
    EXPECT_EQ(Dump("<a>" + run + "\x01</a>", options), "<a>" + want);
    EXPECT_EQ(Dump("<a><![CDATA[" + run + "\x01]]></a>", options), "<a>" + want);
    EXPECT_EQ(Dump("<a v='" + run + "\x01'/>", options), want);
    EXPECT_EQ(Dump("<a>" + run + "</a>\n<b>\x01</b>", options, TextMode::discard),
              "<a></a><b>error: XML syntax error on line " + std::to_string(2 + feeds) +
                  ": illegal character code U+0001");
  }
}

// Wherever the source's chunks end, in a long run, an entity, a character or a name, the tokens
// and errors are those of the whole input read at once.
TEST(XmlDecoder, EveryChunkSizeReadsTheSameTokens) {
  const std::string long_text(40, 'x');
  struct Doc {
    std::string input;
    std::string want;
  };
  const Doc docs[] = {
      {"<?xml version='1.0'?><r a=\"x>y'z\" b='q\"&gt;&#x3C;'><!-- c - c --><?pi a?b ?>" +
           long_text + "&amp;&#65;&#x1F600;\xC3\xA9\r\n" + long_text + "<![CDATA[ ]] ]> <&amp; " +
           long_text + "]]]]>" + long_text + "\t\n</r>",
       "?xml<r a=x>y'z b=q\"><>#comment?pi\"" + long_text + "&A\xF0\x9F\x98\x80\xC3\xA9\n" +
           long_text + "\"\" ]] ]> <&amp; " + long_text + "]]\"\"" + long_text + "\t\n\"</r>"},
      {"<r>" + long_text + "\n" + long_text + "&nbsp;</r>",
       "<r>error: XML syntax error on line 2: invalid character entity &nbsp;"},
      {"<r v='" + long_text + long_text + "\x7f\x1b'/>",
       "error: XML syntax error on line 1: illegal character code U+001B"},
      {"<r>" + long_text + "\xE2\x82\xAC" + long_text + "\xE2\x82</r>",
       "<r>error: XML syntax error on line 1: invalid UTF-8"},
      {"<r>" + long_text + "]]>" + "</r>",
       "<r>error: XML syntax error on line 1: unescaped ]]> not in CDATA section"},
      {"<r><![CDATA[" + long_text + "]]",
       "<r>error: XML syntax error on line 1: unexpected EOF in CDATA section"},
      {"<r attr_" + long_text + "='1'>" + long_text,
       "<r attr_" + long_text + "=1>\"" + long_text +
           "\"error: XML syntax error on line 1: unexpected EOF"},
  };
  for (const Doc& doc : docs) {
    EXPECT_EQ(Dump(doc.input), doc.want);
    for (size_t chunk = 1; chunk <= doc.input.size() + 1; ++chunk) {
      ASSERT_EQ(Dump(doc.input, Options{.buffer_size = chunk}), doc.want)
          << "chunk " << chunk << " of " << ::testing::PrintToString(doc.input);
    }
  }
}

TEST(XmlDecoder, TruncationIsUnexpectedEOFOfKindEof) {
  struct Trunc {
    std::string input;
    std::string message;
  };
  const Trunc cases[] = {
      {"<a>\n<b>text", "XML syntax error on line 2: unexpected EOF"},
      {"<a x=\"1", "XML syntax error on line 1: unexpected EOF"},
      {"<a", "XML syntax error on line 1: unexpected EOF"},
      {"<a><![CDATA[x", "XML syntax error on line 1: unexpected EOF in CDATA section"},
      {"<a><!-- x", "XML syntax error on line 1: unexpected EOF"},
      {"<a>\xE2\x82", "XML syntax error on line 1: invalid UTF-8"},
      {"<a>&am", "XML syntax error on line 1: unexpected EOF"},
  };
  for (const Trunc& c : cases) {
    StringSource src(c.input);
    Decoder d(src);
    Result<const Token*> tok;
    while ((tok = d.Next()) && *tok != nullptr) {
    }
    ASSERT_FALSE(tok) << c.input;
    EXPECT_EQ(tok.error().message(), c.message) << c.input;
    EXPECT_TRUE(tok.error().Is(ErrorKind::eof)) << c.input;
  }
  // A bad character in the middle is not a truncation, even in the last text.
  StringSource src("<a>\xC3\x28 x");
  Decoder d(src);
  ASSERT_TRUE(d.Next());
  auto tok = d.Next();
  ASSERT_FALSE(tok);
  EXPECT_FALSE(tok.error().Is(ErrorKind::eof));
}

TEST(XmlDecoder, ErrorsRepeatOnEveryLaterCall) {
  StringSource src("<a>&bad;</a>");
  Decoder d(src);
  ASSERT_TRUE(d.Next());
  auto first = d.Next();
  auto second = d.Next();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message(), second.error().message());
}

TEST(XmlDecoder, NestingDeeperThanTheCapIsAnErrorNotACrash) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  const std::string dump = Dump(deep, {}, TextMode::discard);
  EXPECT_EQ(dump.substr(dump.rfind("error")), "error: exceeded max depth");
  std::string ok;
  for (int i = 0; i < 5; ++i) ok += "<a>";
  for (int i = 0; i < 5; ++i) ok += "</a>";
  EXPECT_EQ(Dump(ok, Options{.max_depth = 5}), "<a><a><a><a><a></a></a></a></a></a>");
  EXPECT_NE(Dump("<a>" + ok + "</a>", Options{.max_depth = 5}).find("error: exceeded max depth"),
            std::string::npos);
}

// Bytes without end after a start tag, as a device of zeros gives them; it gives up past a
// bound so that a reader that never stops fails instead of hanging.
class EndlessSource : public Source {
 public:
  explicit EndlessSource(char fill) : fill_(fill) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (served_ == 0) {
      buf[0] = '<', buf[1] = 'a', buf[2] = '>';
      served_ = 3;
      return size_t{3};
    }
    if (served_ > (size_t{64} << 20)) return Fail("read past the bound");
    std::fill(buf.begin(), buf.end(), fill_);
    served_ += buf.size();
    return buf.size();
  }
  size_t served() const { return served_; }

 private:
  char fill_;
  size_t served_ = 0;
};

TEST(XmlDecoder, BadCharacterEndsAnEndlessText) {
  for (TextMode mode : {TextMode::keep, TextMode::discard}) {
    EndlessSource zeros('\0');
    Decoder d(zeros);
    d.set_text_mode(mode);
    Result<const Token*> tok;
    while ((tok = d.Next()) && *tok != nullptr) {
    }
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().message(), "XML syntax error on line 1: illegal character code U+0000");
    EXPECT_LT(zeros.served(), size_t{1} << 20);
  }
}

TEST(XmlDecoder, DiscardModeDropsTextButStillChecksIt) {
  EXPECT_EQ(Dump("<a> x <b/>y</a>", {}, TextMode::discard), "<a><b></b></a>");
  EXPECT_EQ(Dump("<a>\x1b</a>", {}, TextMode::discard),
            "<a>error: XML syntax error on line 1: illegal character code U+001B");
  EXPECT_EQ(Dump("<a><![CDATA[\x1b]]></a>", {}, TextMode::discard),
            "<a>error: XML syntax error on line 1: illegal character code U+001B");
}

TEST(XmlDecoder, ReadOwnTextTakesDirectTextAndCdataOnly) {
  StringSource src("<a>one<!-- no --><b>nested<c>deeper</c></b><![CDATA[ two]]> three</a><z/>");
  Decoder d(src);
  d.set_text_mode(TextMode::discard);
  ASSERT_TRUE(d.Next());
  std::string text;
  ASSERT_TRUE(d.ReadOwnText(text));
  EXPECT_EQ(text, "one two three");
  auto next = d.Next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->name.Local, "z");
  EXPECT_EQ(d.text_mode(), TextMode::discard);
}

// The own text is appended to what the caller's text held, whatever the chunks; a text that
// fails half-way leaves only what the texts before it gave, and the next tokens carry their own
// text again.
TEST(XmlDecoder, ReadOwnTextAppendsAcrossChunksAndStopsCleanly) {
  const std::string run(20, 'r');
  struct OwnCase {
    std::string element;
    std::string want;   // the text after the call
    std::string error;  // empty: the call succeeds
  };
  const OwnCase cases[] = {
      {"<a>x\r\ny&amp;<![CDATA[ ]]]]><![CDATA[<c>\r]]>" + run + "<b>no</b>&#x42;\r</a>",
       "pre:x\ny& ]]<c>\n" + run + "B\n", ""},
      {"<a>" + run + "<!-- c -->" + run + "</a>", "pre:" + run + run, ""},
      {"<a></a>", "pre:", ""},
      {"<a>" + run + "<![CDATA[" + run + "]]>" + run + "&bad;" + run + "</a>", "pre:" + run + run,
       "XML syntax error on line 1: invalid character entity &bad;"},
      {"<a>" + run + "<b>\x01</b></a>", "pre:" + run,
       "XML syntax error on line 1: illegal character code U+0001"},
  };
  for (const OwnCase& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{16}, size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << c.element << ", chunk " << chunk);
      const std::string input = "<r>" + c.element + "<z>after</z></r>";
      StringSource src(input);
      Decoder d(src, Options{.buffer_size = chunk});
      ASSERT_TRUE(d.Next());
      ASSERT_TRUE(d.Next());
      std::string text = "pre:";
      auto r = d.ReadOwnText(text);
      EXPECT_EQ(text, c.want);
      if (!c.error.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        continue;
      }
      ASSERT_TRUE(r) << r.error().message();
      auto z = d.Next();
      ASSERT_TRUE(z && *z);
      EXPECT_EQ((*z)->name.Local, "z");
      auto after = d.Next();
      ASSERT_TRUE(after && *after);
      EXPECT_EQ((*after)->data, "after");
      EXPECT_EQ(text, c.want);
    }
  }
}

TEST(XmlDecoder, SkipConsumesTheWholeElement) {
  StringSource src("<r><a><b><a/></b>text</a><c/></r>");
  Decoder d(src);
  ASSERT_TRUE(d.Next());  // r
  ASSERT_TRUE(d.Next());  // a
  ASSERT_TRUE(d.Skip());
  auto next = d.Next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->name.Local, "c");
  EXPECT_EQ(d.depth(), 2u);
}

TEST(XmlDecoder, FindAttrTakesTheFirstOfAName) {
  StringSource src("<a p:x=\"1\" x=\"2\"/>");
  Decoder d(src);
  auto tok = d.Next();
  ASSERT_TRUE(tok && *tok);
  EXPECT_EQ(AttrValue(**tok, "x"), "1");
  EXPECT_EQ(AttrValue(**tok, "missing"), "");
  EXPECT_EQ(FindAttr(**tok, "missing"), nullptr);
}

TEST(XmlSources, WrappedIstreamAndFileSourcesReadEveryByte) {
  std::istringstream in("<a>body</a>");
  IstreamSource inner(in);
  WrappedSource wrapped("<r>", inner, "</r>");
  Decoder d(wrapped, Options{.buffer_size = 3});
  std::string seen;
  for (auto tok = d.Next(); tok && *tok; tok = d.Next()) {
    if ((*tok)->kind == Kind::char_data) seen += (*tok)->data;
  }
  EXPECT_EQ(seen, "body");

  auto missing = FileSource::Open("/nonexistent/report.xml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/report.xml: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::not_exist));

  auto dir = FileSource::Open("/");
  ASSERT_TRUE(dir);
  char buf[8];
  auto r = (*dir)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /: is a directory");
}

// A stream source fails as the file does: the decoder hands on the read's own error, with the
// path, for a directory where a report was expected.
TEST(XmlSources, IstreamSourceOfAFileNamesTheFailedRead) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "coverage.xml");
  const std::string path = dir.str() + "/coverage.xml";
  InFile in(path);
  ASSERT_TRUE(in.is_open());
  IstreamSource source(in);
  Decoder d(source);
  auto tok = d.Next();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "read " + path + ": is a directory");
  EXPECT_EQ(tok.error().err_no(), EISDIR);
}

}  // namespace
}  // namespace zorv::base::xml
