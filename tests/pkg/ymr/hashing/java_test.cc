/*
 * Tests JavaHashingStrategy, which maps a Java source to SHA-1 hashes. Each method body is hashed
 * under "path@name:method", each constructor body under "path@<init>:constructor", and everything
 * left after cutting out those names and bodies is hashed under "path:rest". Expected maps are
 * computed independently from hand-split pieces, then compared with the strategy's output. Further
 * tests cover reading files below a root and reusing the read buffer, choosing a strategy by
 * extension, merging removed ranges in internal::CalculateRest, and the first-come order of
 * internal::ParseBudget.
 */
#include "pkg/ymr/hashing/java.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "pkg/ymr/hashing/hashing_internal.h"
#include "support/testing.h"

namespace zorv::ymr::hashing {
namespace {

using base::hash::Sha1Hex;

// A source written as pieces: text that stays in the rest, and the names and bodies that the
// strategy cuts out. The expected hashes are computed from the pieces, not by the strategy.
struct Piece {
  // keep stays in the rest. name is cut out and hashed nowhere. body is cut out and hashed under
  // key.
  enum Kind { keep, name, body } kind;
  std::string text;
  std::string key = "";  // for a body: the key its hash belongs to
};

struct Expected {
  std::string source;
  SymbolHashMap hashes;
};

// The source is all pieces joined in order, and the rest is the keep pieces alone. A key with one
// body hashes that body directly. A key with several bodies hashes each one prefixed with its
// length and ":", in source order. For example, "{ a(); }" and "{ b(); }" hash as "8:{ a(); }8:{
// b(); }". The rest key is always present, so an empty piece list gives only Sha1Hex("") under
// ":rest".
Expected Build(const std::string& path, const std::vector<Piece>& pieces) {
  Expected e;
  std::string rest;
  std::map<std::string, std::vector<std::string>> bodies;
  for (const Piece& p : pieces) {
    e.source += p.text;
    if (p.kind == Piece::keep) rest += p.text;
    if (p.kind == Piece::body) bodies[p.key].push_back(p.text);
  }
  for (const auto& [key, list] : bodies) {
    std::string joined;
    for (const auto& b : list) joined += std::to_string(b.size()) + ":" + b;
    e.hashes[path + key] = list.size() == 1 ? Sha1Hex(list[0]) : Sha1Hex(joined);
  }
  e.hashes[path + ":rest"] = Sha1Hex(rest);
  return e;
}

// Hashes the text as "A.java" without touching the disk. A failure is reported, and an empty map
// is returned so the comparison fails rather than dereferencing an error.
SymbolHashMap HashOf(const std::string& source) {
  auto r = JavaHashingStrategy().HashSource("A.java", source);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : SymbolHashMap{};
}

using K = Piece;

// Each case is a source cut into pieces by hand. Declarations the strategy must not key, such as
// abstract methods, compact record constructors and enum members after the constants, stay inside
// keep text. A wrong split therefore changes the rest hash as well as the key set.
TEST(JavaStrategy, KeysAndHashesOverTheNamedByteRanges) {
  const struct {
    const char* what;
    std::vector<Piece> pieces;
  } cases[] = {
      {"methods, a constructor, modifiers and signatures stay in the rest",
       {{K::keep,
         "package p;\nimport x.Y;\n@Ann\npublic class A extends B {\n  private int v;\n  "
         "@Override public static <T> List<T> "},
        {K::name, "list"},
        {K::keep, "(T a, int b) throws E "},
        {K::body, "{\n    return null;\n  }", "@list:method"},
        {K::keep, "\n  public "},
        {K::name, "A"},
        {K::keep, "(int v) "},
        {K::body, "{ this.v = v; }", "@<init>:constructor"},
        {K::keep, "\n}\n"}}},
      {"overloads and several constructors share a key over all their bodies",
       {{K::keep, "class A {\n  void "},
        {K::name, "f"},
        {K::keep, "() "},
        {K::body, "{ a(); }", "@f:method"},
        {K::keep, "\n  void "},
        {K::name, "f"},
        {K::keep, "(int x) "},
        {K::body, "{ b(); }", "@f:method"},
        {K::keep, "\n  "},
        {K::name, "A"},
        {K::keep, "() "},
        {K::body, "{}", "@<init>:constructor"},
        // a body that ends where the next constructor's name begins: the ranges touch
        {K::name, "A"},
        {K::keep, "(int x) "},
        {K::body, "{ this(); }", "@<init>:constructor"},
        {K::keep, "\n}\n"}}},
      {"interfaces: default methods have keys, abstract ones stay whole in the rest",
       {{K::keep, "interface I {\n  void abstractOne(int x);\n  default int "},
        {K::name, "d"},
        {K::keep, "() "},
        {K::body, "{ return 2; }", "@d:method"},
        {K::keep, "\n}\nabstract class C { abstract void g(); }\n"}}},
      {"enum body declarations and annotation elements are not kept; a constant's class body is",
       {{K::keep, "enum E {\n  X {\n    void "},
        {K::name, "inConstant"},
        {K::keep, "() "},
        {K::body, "{ x(); }", "@inConstant:method"},
        {K::keep,
         "\n  };\n  void afterConstants() { y(); }\n  E() { }\n}\n"
         "@interface N { int value() default 1; }\n"}}},
      {"records: methods of the record body are kept, a compact constructor is not",
       {{K::keep, "record R(int x) {\n  R { check(x); }\n  int "},
        {K::name, "twice"},
        {K::keep, "() "},
        {K::body, "{ return 2 * x; }", "@twice:method"},
        {K::keep, "\n}\n"}}},
      {"a syntax error leaves the declarations the tree still holds",
       {{K::keep, "class A {\n  void "},
        {K::name, "ok"},
        {K::keep, "() "},
        {K::body, "{ fine(); }", "@ok:method"},
        {K::keep, "\n  void "},
        {K::name, "bad"},
        {K::keep, "() "},
        {K::body, "{ int x = ; }", "@bad:method"},
        {K::keep, "\n}\n"}}},
      {"members of anonymous classes in field initializers and lambdas have keys",
       {{K::keep, "class A {\n  Runnable r = new Runnable() { public void "},
        {K::name, "run"},
        {K::keep, "() "},
        {K::body, "{ go(); }", "@run:method"},
        {K::keep, " };\n  Supplier<Object> s = () -> new Object() { public String "},
        {K::name, "toString"},
        {K::keep, "() "},
        {K::body, "{ return \"x\"; }", "@toString:method"},
        {K::keep, " };\n  @Ann(k = \"{\") int v; // {\n  /* { */ String t = \"{ }\";\n}\n"}}},
      {"an unclosed class keeps the members the tree still holds",
       {{K::keep, "class A {\n  void "},
        {K::name, "f"},
        {K::keep, "() "},
        {K::body, "{ int x = ; }", "@f:method"},
        {K::keep, "\n  void "},
        {K::name, "g"},
        {K::keep, "() "},
        {K::body, "{ return; }", "@g:method"},
        {K::keep, "\n"}}},
      {"an empty file is all rest", {}},
      {"fields only: all rest", {{K::keep, "class A { int x = 1; String s; }\n"}}},
      {"bytes that are no UTF-8 are hashed as they are",
       {{K::keep, "class A { String "},
        {K::name, "s"},
        {K::keep, "() "},
        {K::body, "{ return \"caf\xE9\"; }", "@s:method"},
        {K::keep, " }\n"}}},
  };
  // Build and the strategy must agree on every key and on the rest, and the case's description
  // labels any failure.
  for (const auto& c : cases) {
    const Expected e = Build("A.java", c.pieces);
    EXPECT_EQ(HashOf(e.source), e.hashes) << c.what;
  }
}

// Sources of every size, in turn on one thread: a large one needs more memory for its parse than
// a small one, and one past the size parsed in reused memory takes another way; none may see
// what the one before left.
TEST(JavaStrategy, SourcesOfEverySizeInTurnHashAlike) {
  // The loop body runs at least once, then adds five pieces per round until the piece count times
  // 40 reaches the target, which roughly tracks the source size. Names cycle through m0 to m6, so
  // each key gathers many bodies and uses the length-prefixed form.
  auto pieces_of = [](size_t bytes) {
    std::vector<Piece> p{{K::keep, "class A {\n"}};
    for (size_t i = 0; p.size() == 1 || p.size() * 40 < bytes; ++i) {
      p.push_back({K::keep, "  @Deprecated int "});
      p.push_back({K::name, "m" + std::to_string(i % 7)});
      p.push_back({K::keep, "(int x) "});
      p.push_back({K::body, "{ return x + " + std::to_string(i) + "; }",
                   "@m" + std::to_string(i % 7) + ":method"});
      p.push_back({K::keep, "\n"});
    }
    p.push_back({K::keep, "}\n"});
    return p;
  };
  // The sizes alternate up and down (64 KiB, 300 B, 1 MiB, 200 KiB, 2 KiB), so a small source
  // follows a large one and a larger one follows a smaller one on the same thread.
  for (size_t bytes :
       {size_t{64} << 10, size_t{300}, size_t{1} << 20, size_t{200} << 10, size_t{2} << 10}) {
    const Expected e = Build("A.java", pieces_of(bytes));
    EXPECT_EQ(HashOf(e.source), e.hashes) << e.source.size() << " bytes";
  }
}

// The file is read into a buffer that the next file reuses: a short file after a long one
// hashes its own bytes only.
TEST(JavaStrategy, AShortFileAfterALongOneHashesItsOwnBytes) {
  testing::TempDir dir;
  // Over 300 KiB of fields and no methods, so the whole file lands in the single rest hash.
  std::string long_source = "class L {\n";
  while (long_source.size() < (size_t{300} << 10)) long_source += "  int f;\n";
  long_source += "}\n";
  dir.Write("L.java", long_source);
  dir.Write("S.java", "class S {}");
  dir.Write("E.java", "");
  JavaHashingStrategy java;
  // Two rounds make the long file follow the empty one as well, so any bytes left in the buffer
  // would show in either direction.
  for (int round = 0; round < 2; ++round) {
    auto l = java.ExtractHashes("L.java", dir.str());
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(*l, (SymbolHashMap{{"L.java:rest", Sha1Hex(long_source)}}));
    auto s = java.ExtractHashes("S.java", dir.str());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, (SymbolHashMap{{"S.java:rest", Sha1Hex("class S {}")}}));
    auto e = java.ExtractHashes("E.java", dir.str());
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, (SymbolHashMap{{"E.java:rest", Sha1Hex("")}}));
  }
  // An empty path resolves to the root itself plus "/". The read fails as a directory, wrapped in
  // the "failed to read file" message.
  auto d = java.ExtractHashes("", dir.str());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "failed to read file " + dir.str() + "/: read " + dir.str() + "/: is a directory");
}

TEST(JavaStrategy, NestedAndAnonymousClassMethodsHaveKeysInsideTheOuterBody) {
  const std::string inner = "{ return 1; }";
  const std::string anon_body = "{\n    Runnable r = new Runnable() { public void run() " + inner +
                                " };\n    class Local { int "
                                "get() { return 3; } }\n  }";
  const std::string nested_body = "{ return 4; }";
  const std::string source = "class A {\n  void outer() " + anon_body +
                             "\n  static class N { int get() " + nested_body + " }\n}\n";
  const SymbolHashMap got = HashOf(source);
  // The outer body's hash covers its full text, including the anonymous and local classes inside
  // it.
  EXPECT_EQ(got.at("A.java@outer:method"), Sha1Hex(anon_body));
  EXPECT_EQ(got.at("A.java@run:method"), Sha1Hex(inner));
  // Local.get and N.get share a key, in the order they start in the file.
  const std::string local = "{ return 3; }";
  // The two get bodies are length-prefixed and joined in file order: Local's body first, then N's.
  EXPECT_EQ(got.at("A.java@get:method"),
            Sha1Hex(std::to_string(local.size()) + ":" + local +
                    std::to_string(nested_body.size()) + ":" + nested_body));
  // The outer body swallows the inner ranges; N's name "get" and its body leave the rest.
  EXPECT_EQ(got.at("A.java:rest"),
            Sha1Hex("class A {\n  void () \n  static class N { int ()  }\n}\n"));
  // The four keys are outer, run, get and rest.
  EXPECT_EQ(got.size(), 4u);
}

// A body edit changes only that method's key. A parameter type sits outside the body, so changing
// it moves the rest hash and leaves f's key alone.
TEST(JavaStrategy, OnlyTheEditedBodyOrTheSignatureChangesItsKey) {
  const SymbolHashMap base = HashOf("class A { int f(int a) { return a; } int g() { return 0; } }");
  const SymbolHashMap body =
      HashOf("class A { int f(int a) { return -a; } int g() { return 0; } }");
  const SymbolHashMap params =
      HashOf("class A { int f(long a) { return a; } int g() { return 0; } }");
  EXPECT_NE(body.at("A.java@f:method"), base.at("A.java@f:method"));
  EXPECT_EQ(body.at("A.java@g:method"), base.at("A.java@g:method"));
  EXPECT_EQ(body.at("A.java:rest"), base.at("A.java:rest"));
  EXPECT_EQ(params.at("A.java@f:method"), base.at("A.java@f:method"));
  EXPECT_NE(params.at("A.java:rest"), base.at("A.java:rest"));
}

// Twenty thousand nested parentheses must still parse, and the body is still hashed whole.
TEST(JavaStrategy, DeeplyNestedExpressionsDoNotExhaustTheStack) {
  std::string expr = std::string(20000, '(') + "1";
  for (int i = 0; i < 20000; ++i) expr += "+1)";
  const std::string body = "{ return " + expr + "; }";
  const SymbolHashMap got = HashOf("class A { int f() " + body + " }");
  EXPECT_EQ(got.at("A.java@f:method"), Sha1Hex(body));
}

TEST(JavaStrategy, ReadsTheFileBelowTheRootAndNamesFailures) {
  testing::TempDir dir;
  dir.Write("src/A.java", "class A { void f() {} }");
  JavaHashingStrategy java;
  auto ok = java.ExtractHashes("src/A.java", dir.str());
  ASSERT_TRUE(ok);
  // The key keeps the relative path "src/A.java", not the root.
  EXPECT_EQ(ok->at("src/A.java@f:method"), Sha1Hex("{}"));
  auto missing = java.ExtractHashes("src/B.java", dir.str());
  ASSERT_FALSE(missing);
  // The error wraps the open failure with the full joined path.
  EXPECT_EQ(missing.error().message(), "failed to read file " + dir.str() + "/src/B.java: open " +
                                           dir.str() + "/src/B.java: no such file or directory");
}

// Selection is case-sensitive and needs ".java" at the very end, so ".java" alone counts while
// "A.JAVA" and "dir.java/README" do not.
TEST(JavaStrategy, ServesExactlyTheJavaExtension) {
  const struct {
    const char* path;
    bool java;
  } cases[] = {
      {"A.java", true},  {"src/a/B.java", true}, {".java", true},
      {"A.JAVA", false}, {"x.java.bak", false},  {"dir.java/README", false},
      {"Ajava", false},  {"A.jav", false},       {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrategyForPath(c.path) != nullptr, c.java) << c.path;
  }
  EXPECT_EQ(StrategyForPath("A.java")->GetName(), "java");
}

// Ranges are half-open. The name [1,3) and the body [3,4) touch, and [6,8) and [7,9) overlap, so
// removing indices 1 to 3 and 6 to 8 from "0123456789" leaves "0459". With no ranges the source is
// returned unchanged.
TEST(JavaRest, RangesAreSortedAndMergedWhenTheyOverlapOrTouch) {
  using internal::MethodInfo;
  const std::string src = "0123456789";
  std::vector<MethodInfo> m(3);
  m[0].body_start = 6, m[0].body_end = 8;  // given out of order
  m[1].name_start = 1, m[1].name_end = 3;
  m[1].body_start = 3, m[1].body_end = 4;  // touches its name
  m[2].body_start = 7, m[2].body_end = 9;  // overlaps the first
  EXPECT_EQ(internal::CalculateRest(src, m), "0459");
  EXPECT_EQ(internal::CalculateRest(src, {}), src);
}

// Sources parsed side by side stay within the budget; one larger than it is let in alone, and
// a small one that would fit does not pass a large one that waits before it.
TEST(JavaParseBudget, SourcesWaitForRoomInTheOrderTheyCame) {
  using Lease = internal::ParseBudget::Lease;
  // A budget of 8. The held lease of 6 leaves 2 free.
  internal::ParseBudget budget(8);
  // Spins until exactly n threads are queued, so the large request is known to be waiting before
  // the small one starts.
  auto waiting = [&](size_t n) {
    while (budget.Waiting() != n) std::this_thread::yield();
  };
  std::atomic<int> order{0};
  std::atomic<int> large_in{0}, small_in{0};
  std::optional<Lease> held(budget.Take(6));
  std::thread large([&] {
    const Lease lease = budget.Take(20);  // more than the whole budget
    large_in = ++order;
  });
  waiting(1);
  std::thread small([&] {
    const Lease lease = budget.Take(1);  // fits beside the held bytes, but comes later
    small_in = ++order;
  });
  waiting(2);
  // Neither thread got in while 6 of the 8 were held: the large one because 20 exceeds the budget,
  // and the small one because it queues behind the large one.
  EXPECT_EQ(order.load(), 0);
  // Freeing the held lease lets the oversized request in alone, and the small one follows once
  // that lease ends.
  held.reset();
  large.join();
  small.join();
  EXPECT_EQ(large_in.load(), 1);
  EXPECT_EQ(small_in.load(), 2);  // only once the large one was done: it held the whole budget
  EXPECT_EQ(budget.Waiting(), 0u);
}

}  // namespace
}  // namespace zorv::ymr::hashing
