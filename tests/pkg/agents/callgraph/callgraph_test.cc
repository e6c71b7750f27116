/*
 * Tests the call-graph reader. ParseCallgraphFiles searches a folder for call-graph JSON lines and
 * visibility CSV lines, while CallGraphParser().Parse takes the two lists of files directly, and
 * both give Nodes, TestRelations and VisRelations. Each test writes its inputs into a TempDir,
 * holds a Capture while parsing so that printed output can be compared, and then checks either the
 * graph or the exact error text. Several tests read the same line twice: once as written, and once
 * with a member only the general JSON decoder accepts. Both reads must give equal nodes, which
 * ties internal::ReadLineFast to the decoder. The last group covers getCgFiles and
 * BuildClassToFileMapFromDir.
 */
#include "pkg/agents/callgraph/callgraph.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "base/out.h"
#include "pkg/agents/agents.h"
#include "pkg/agents/callgraph/callgraph_internal.h"
#include "pkg/log/log.h"
#include "support/log_capture.h"
#include "support/testing.h"

namespace zorv::agents::callgraph {
namespace {

using base::Result;
using testing::TempDir;

// Collects standard output and error at debug level while it lives.
using Capture = testing::LogCapture;

// Linear scan that returns the first node with this id, or nullptr. When a test and its partner
// share an id, only the earlier one in Nodes is seen.
const Node* FindNode(const Callgraph& cg, int64_t id) {
  for (const Node& n : cg.Nodes) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

// Returns the first relation whose Source matches, or nullptr. It is used on both TestRelations
// and VisRelations.
const Relation* FindRelation(const std::vector<Relation>& rels, int64_t source) {
  for (const Relation& r : rels) {
    if (r.Source == source) return &r;
  }
  return nullptr;
}

// Expected graph: four nodes (1, 10, 2 and 20), because the three lines naming test 1 all collapse
// into one node. Files are read in path order, so a/cg.json comes before b/deep/cg.json. That is
// why "third", not "second", is test 1's final Method.
TEST(CallgraphParse, NodesAndRelationsFollowTheStorageRules) {
  TempDir dir;
  // Keys in several letter cases; test 1 is seen twice (later wins), partner 10 first stored by
  // line 1 keeps its node, and line 3 has an all-zero Source so the resource is the partner.
  dir.Write("a/cg.json",
            R"({"TEST":{"id":1,"method":"first","class":"T"},"source":{"ID":10,"Class":"A"}})"
            "\r\n"
            R"({"Test":{"Id":1,"Method":"second"},"Source":{"id":10,"class":"B"}})"
            "\n");
  // The last line has no LF and must still be read. A line whose source is `{}` counts as unset,
  // so the resource with id 20 becomes that line's partner.
  dir.Write("b/deep/cg.json",
            R"({"test":{"id":2},"source":{},"resource":{"id":20,"file":"r.txt"}})"
            "\n"
            R"({"test":{"id":1,"method":"third"},"source":{"id":10}})");  // no final LF
  // Any .csv below the folder is a visibility file. The duplicate pair "1,2" is dropped, so group
  // 1 becomes {2, 3}, and negative ids are kept as written.
  dir.Write("vis.csv", "1,2\n1,2\n1,3\n5,-6\n");
  // The extension match is case-sensitive. If this file were picked up, its text would fail to
  // parse and the whole call would fail.
  dir.Write("upper.JSON", "not json at all\n");

  Capture cap;
  auto cg = ParseCallgraphFiles(dir.str());
  ASSERT_TRUE(cg) << cg.error().message();
  // The outer Result holds errors; the inner optional is empty only when there was nothing to
  // parse.
  ASSERT_TRUE(cg->has_value());
  const Callgraph& g = **cg;
  // The first "Parsing callgraph files: [" is also the last "Parsing callgraph" in the output. So
  // the list of files is printed once, and it comes after the "from:" line.
  EXPECT_EQ(cap.out().find("Parsing callgraph files: ["), cap.out().rfind("Parsing callgraph"))
      << cap.out();
  EXPECT_NE(cap.out().find(dir.str() + "/a/cg.json"), std::string::npos) << cap.out();
  EXPECT_EQ(cap.out().find("upper.JSON"), std::string::npos) << cap.out();

  ASSERT_EQ(g.Nodes.size(), 4u);
  const Node* t1 = FindNode(g, 1);
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->Type, "test");
  EXPECT_EQ(t1->Method, "third");  // the last line naming the test, in file order
  const Node* p10 = FindNode(g, 10);
  ASSERT_TRUE(p10);
  EXPECT_EQ(p10->Type, "source");
  EXPECT_EQ(p10->Class, "A");
  const Node* r20 = FindNode(g, 20);
  ASSERT_TRUE(r20);
  EXPECT_EQ(r20->Type, "resource");
  EXPECT_EQ(r20->File, "r.txt");

  const Relation* rel10 = FindRelation(g.TestRelations, 10);
  ASSERT_TRUE(rel10);
  // One entry per line that names partner 10, duplicates included. Test 1 appears on three lines,
  // which gives {1, 1, 1}.
  EXPECT_EQ(rel10->Tests, (std::vector<int64_t>{1, 1, 1}));
  const Relation* rel20 = FindRelation(g.TestRelations, 20);
  ASSERT_TRUE(rel20);
  EXPECT_EQ(rel20->Tests, (std::vector<int64_t>{2}));

  ASSERT_EQ(g.VisRelations.size(), 2u);
  const Relation* v1 = FindRelation(g.VisRelations, 1);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->Tests, (std::vector<int64_t>{2, 3}));
  const Relation* v5 = FindRelation(g.VisRelations, 5);
  ASSERT_TRUE(v5);
  EXPECT_EQ(v5->Tests, (std::vector<int64_t>{-6}));
}

TEST(CallgraphParse, TestNodeReplacesPartnerAndEmptyPartnerIsResourceZero) {
  TempDir dir;
  const std::string f = dir.Write("cg.json", R"({"test":{"id":1},"source":{"id":7,"class":"S"}})"
                                             "\n"
                                             R"({"test":{"id":7,"method":"m"}})"
                                             "\n")
                            .string();
  Capture cap;
  // Calling Parse directly prints only the file list. The "from:" line seen in other tests comes
  // from ParseCallgraphFiles.
  auto cg = CallGraphParser().Parse({f}, {});
  ASSERT_TRUE(cg) << cg.error().message();
  EXPECT_EQ(cap.out(), "Parsing callgraph files: [" + f + "]\n");
  const Node* n7 = FindNode(*cg, 7);
  ASSERT_TRUE(n7);
  EXPECT_EQ(n7->Type, "test");
  EXPECT_EQ(n7->Method, "m");
  // The empty partner is stored as a real node with id 0 and type "resource", not skipped.
  const Node* n0 = FindNode(*cg, 0);
  ASSERT_TRUE(n0);
  EXPECT_EQ(n0->Type, "resource");
  const Relation* r0 = FindRelation(cg->TestRelations, 0);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->Tests, (std::vector<int64_t>{7}));
}

// Each case is a call-graph text, an optional visibility text, the returned error and what is
// printed after the file list. The first two cases fail on a JSON line; the last three fail on a
// CSV line.
TEST(CallgraphParse, BadLinesFailWithTheirTexts) {
  struct Case {
    std::string cg;
    std::string vis;
    std::string error;
    // Only visibility failures print the "Error parsing vis files" line. Call-graph line failures
    // print nothing beyond the file list.
    std::string printed;  // after the list of files
  };
  // ParseCallgraphFiles puts the same "failed to parse visgraph: " prefix on every error,
  // including those from JSON lines. A blank line in the JSON file fails as an empty line, "[]".
  // In the CSV cases, a space or a third field makes the fields show joined by spaces, and a blank
  // CSV line shows as no fields.
  const Case cases[] = {
      {"{\"test\":{\"id\":1}}\n\n{\"test\":{\"id\":2}}\n", "",
       "failed to parse visgraph: data unmarshalling to json failed for line []: unexpected end "
       "of JSON input",
       ""},
      {"{\"test\":{\"id\":\"x\"}}\n", "",
       "failed to parse visgraph: data unmarshalling to json failed for line "
       "[{\"test\":{\"id\":\"x\"}}]: json: cannot unmarshal string into Go value of type int64",
       ""},
      {"{\"test\":{\"id\":1}}\n", "1, 2\n",
       "failed to parse visgraph: parsing failed: Id format is not correct 1  2",
       "Error parsing vis files: parsing failed: Id format is not correct 1  2\n"},
      {"{\"test\":{\"id\":1}}\n", "1,2,3\n",
       "failed to parse visgraph: parsing failed: string format is not correct [1 2 3]",
       "Error parsing vis files: parsing failed: string format is not correct [1 2 3]\n"},
      {"{\"test\":{\"id\":1}}\n", "1,2\n\n",
       "failed to parse visgraph: parsing failed: string format is not correct []",
       "Error parsing vis files: parsing failed: string format is not correct []\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("cg.json", c.cg);
    // The visibility file is written only when the case has CSV text, so the first two cases
    // search a folder with JSON alone.
    if (!c.vis.empty()) dir.Write("v.csv", c.vis);
    Capture cap;
    auto cg = ParseCallgraphFiles(dir.str());
    ASSERT_FALSE(cg) << c.cg;
    EXPECT_EQ(cg.error().message(), c.error);
    // ParseCallgraphFiles prints the folder first, then the list of files it found, then any
    // visibility error.
    EXPECT_EQ(cap.out(), "Parsing callgraph files from: " + dir.str() +
                             "\nParsing callgraph files: [" + dir.str() + "/cg.json]\n" +
                             c.printed);
  }
}

// Ids read as decimal integers with an optional sign, whatever the road a line takes; each
// group keeps its distinct second ids in the order first seen, across files and over enough
// pairs that the set telling them apart must grow many times.
TEST(CallgraphParse, VisibilityGroupsKeepDistinctIdsInFirstSeenOrder) {
  TempDir dir;
  dir.Write("cg.json", "{\"test\":{\"id\":1}}\n");
  // Group 7 shows that "+5" and "5" are the same id and that "007" reads as 7. Group 8 shows both
  // 64-bit limits, and "-0" reads as 0.
  std::string a = "7,+5\n7,007\n7,5\n8,9223372036854775807\n8,-9223372036854775808\n8,-0\n";
  std::string b;
  std::map<int64_t, std::vector<int64_t>> want = {{7, {5, 7}},
                                                  {8, {9223372036854775807, INT64_MIN, 0}}};
  // 60000 lines spread over 37 groups, about 1622 lines each. Ids are i*7919 modulo 5000, and
  // since 7919 shares no factor with 5000 they cycle through many distinct values. The expected
  // lists are built by the same first-seen rule, using a linear search.
  for (int64_t i = 0; i < 60000; ++i) {
    const int64_t group = 100 + i % 37, id = (i * 7919) % 5000;
    b += std::to_string(group) + "," + std::to_string(id) + "\n";
    auto& ids = want[group];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  dir.Write("a.csv", a);
  dir.Write("sub/b.csv", b);
  Capture cap;
  auto cg = CallGraphParser().Parse({dir.str() + "/cg.json"},
                                    {dir.str() + "/a.csv", dir.str() + "/sub/b.csv"});
  ASSERT_TRUE(cg) << cg.error().message();
  std::map<int64_t, std::vector<int64_t>> got;
  for (const Relation& r : cg->VisRelations) {
    // emplace fails on a repeated Source, so this checks that each group appears once in
    // VisRelations.
    EXPECT_TRUE(got.emplace(r.Source, r.Tests).second) << r.Source;
  }
  EXPECT_EQ(got, want);

  // Past 64 bits the id is refused as the integer parser refuses it.
  dir.Write("a.csv", "1,9223372036854775808\n");
  auto over = CallGraphParser().Parse({dir.str() + "/cg.json"}, {dir.str() + "/a.csv"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "parsing failed: Id format is not correct 1 9223372036854775808");
}

// Usual lines are read on a fast road, the rest by the JSON decoder; each line below is written
// twice, once as the fast road takes it and once with something that sends it to the decoder
// (an unknown member, a repeated name), and both must give the same nodes.
TEST(CallgraphParse, LinesOnTheFastRoadReadAsTheDecoderReadsThem) {
  // Each pair differs only in what sends it to the decoder. In the fourth pair this is a repeated
  // key, "id" and "ID", both holding 4. The input's "type" member is expected to be ignored in
  // both readings.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {R"({"Test":{"ID":1,"Method":"m\u00e9\n","Class":"C","callsreflection":true}})",
       R"({"Test":{"ID":1,"Method":"m\u00e9\n","Class":"C","callsreflection":true,"x":[1]}})"},
      {R"( { "test" : { "id" : -9223372036854775808 , "file" : null } , "source" : null } )",
       R"({"test":{"id":-9223372036854775808,"file":null},"source":null,"extra":{}})"},
      {R"({"test":{"id":3,"package":"p","params":"a,b"},"resource":{"id":30,"alwaysRun":false}})",
       R"({"test":{"id":3,"package":"p","params":"a,b"},"resource":{"id":30,"alwaysRun":false},"z":1})"},
      {R"({"test":{"id":4,"hasFailed":true,"classID":7,"type":"ignored"},"source":{"id":40}})",
       R"({"test":{"id":4,"hasFailed":true,"classID":7,"type":"ignored","ID":4},"source":{"id":40}})"},
  };
  for (const auto& [fast, slow] : pairs) {
    TempDir a, b;
    a.Write("cg.json", fast + "\n");
    b.Write("cg.json", slow + "\n");
    Capture cap;
    auto x = ParseCallgraphFiles(a.str());
    auto y = ParseCallgraphFiles(b.str());
    ASSERT_TRUE(x && *x) << fast;
    ASSERT_TRUE(y && *y) << slow;
    // Nodes are compared by position, so both roads must also store nodes in the same order.
    ASSERT_EQ((*x)->Nodes.size(), (*y)->Nodes.size()) << fast;
    for (size_t i = 0; i < (*x)->Nodes.size(); ++i) {
      const Node& n = (*x)->Nodes[i];
      const Node& m = (*y)->Nodes[i];
      EXPECT_EQ(std::tie(n.Package, n.Method, n.ID, n.ClassID, n.Params, n.Class, n.Type,
                         n.CallsReflection, n.AlwaysRun, n.File, n.HasFailed),
                std::tie(m.Package, m.Method, m.ID, m.ClassID, m.Params, m.Class, m.Type,
                         m.CallsReflection, m.AlwaysRun, m.File, m.HasFailed))
          << fast;
    }
  }
}

// Every node of a parse, keyed by id, as comparable tuples.
using NodeFields = std::tuple<std::string, std::string, int64_t, int64_t, std::string, std::string,
                              std::string, bool, bool, std::string, bool>;
// Keyed by ID. When two nodes share an id, the later one in Nodes overwrites the earlier in the
// map.
std::map<int64_t, NodeFields> NodesOf(const Callgraph& cg) {
  std::map<int64_t, NodeFields> out;
  for (const Node& n : cg.Nodes) {
    out[n.ID] = {n.Package, n.Method,          n.ID,        n.ClassID, n.Params,   n.Class,
                 n.Type,    n.CallsReflection, n.AlwaysRun, n.File,    n.HasFailed};
  }
  return out;
}

// Parses `content` as the one call-graph file of a folder.
Result<Callgraph> ParseOne(const std::string& content) {
  // The folder is removed when the function returns. The parse has already finished by then, and
  // the result holds no reference to the file.
  TempDir dir;
  const std::string f = dir.Write("cg.json", content).string();
  Capture cap;
  // No visibility files, so only TestRelations and Nodes come from `content`.
  return CallGraphParser().Parse({f}, {});
}

// The tokens of a line one at a time: texts around the 8-byte steps of the plain-text search,
// escapes (in names too), multi-byte text, the integer limits, null members and nodes, white
// space. Each line must read as it reads with an unknown member added, which only the decoder
// takes; `check` pins what the first node read.
TEST(CallgraphParse, TokenShapesReadAsTheDecoderReadsThem) {
  // `klass` defaults to empty, because most cases set no class.
  struct Case {
    std::string line;
    int64_t id;
    std::string method;
    std::string klass = "";
  };
  // The first four cases put strings of 7, 8, 15 and 16 bytes on either side of the 8-byte steps.
  // Later cases cover escapes (also in key names), multi-byte and invalid bytes, the integer
  // limits, null members, padded white space, a null test, a partner set only by its type, an
  // all-zero source, and whole agent-written lines in several member orders.
  const Case cases[] = {
      {R"({"test":{"id":1,"method":"abcdefg"}})", 1, "abcdefg"},
      {R"({"test":{"id":1,"method":"abcdefgh"}})", 1, "abcdefgh"},
      {R"({"test":{"id":1,"method":"abcdefghijklmno","class":"abcdefghijklmnop"}})", 1,
       "abcdefghijklmno", "abcdefghijklmnop"},
      {R"({"test":{"id":1,"method":"","class":"x"}})", 1, "", "x"},
      {R"({"test":{"id":2,"method":"a\"b\\c\/d\tefghijkl","class":"q\u0041"}})", 2,
       "a\"b\\c/d\tefghijkl", "qA"},
      {R"({"\u0074est":{"\u0069d":3,"METHOD":"m"}})", 3, "m"},
      {"{\"test\":{\"id\":4,\"method\":\"\xC3\x9Cn\xC3\xAF c\xC3\xB8"
       "de \xE2\x9C\x93\"}}",
       4,
       "\xC3\x9Cn\xC3\xAF c\xC3\xB8"
       "de \xE2\x9C\x93"},
      {R"({"test":{"id":5,"method":"\ud834\udd1e-long-enough"}})", 5,
       "\xF0\x9D\x84\x9E-long-enough"},
      {"{\"test\":{\"id\":6,\"method\":\"bad \xFF byte\"}}", 6, "bad \xEF\xBF\xBD byte"},
      {R"({"test":{"id":-0,"classID":0,"method":"zero"}})", 0, "zero"},
      {R"({"test":{"id":9223372036854775807,"classID":-9223372036854775808}})", 9223372036854775807,
       ""},
      {R"({"test":{"id":-9223372036854775808,"method":null,"class":"C"}})", INT64_MIN, "", "C"},
      {" \t{ \"test\" : { \"id\" : 7 , \"method\" : \"sp\" } , \"source\" : null } \t", 7, "sp"},
      {R"({"Test":null,"Source":{"ID":9,"CallsReflection":true,"AlwaysRun":true,"HasFailed":true}})",
       0, ""},
      {R"({"test":{"id":8},"source":{"type":"only the type"},"resource":{"id":80}})", 8, ""},
      {R"({"test":{"id":10},"source":{"id":0,"type":""},"resource":{"id":11,"file":"f"}})", 10, ""},
      {R"({"test":{},"source":{},"resource":{}})", 0, ""},
      // Whole lines as the agents write them: every member, in the records' order and case, or
      // in camel case; and the same members out of that order.
      {R"({"Test":{"Package":"com.x","Method":"t1","ID":20,"ClassID":2,"Params":"","Class":"T",)"
       R"("Type":"test","CallsReflection":false,"AlwaysRun":true,"File":"src/T.java",)"
       R"("HasFailed":true},"Source":{"Package":"com.y","Method":"h","ID":21,"ClassID":3,)"
       R"("Params":"java.lang.String","Class":"S","Type":"","CallsReflection":true,)"
       R"("AlwaysRun":false,"File":"","HasFailed":false},"Resource":{"Package":"","Method":"",)"
       R"("ID":0,"ClassID":0,"Params":"","Class":"","Type":"","CallsReflection":false,)"
       R"("AlwaysRun":false,"File":"","HasFailed":false}})",
       20, "t1", "T"},
      {R"({"test":{"package":"p","method":"t2","id":22,"classID":4,"params":"","class":"C",)"
       R"("type":"test","callsReflection":true,"alwaysRun":false,"file":"f","hasFailed":false},)"
       R"("resource":{"id":23,"file":"res/data.json"}})",
       22, "t2", "C"},
      {R"({"Resource":{"File":"r","ID":25},"Test":{"HasFailed":true,"Class":"D","ID":24,)"
       R"("Method":"t3","Package":"q"}})",
       24, "t3", "D"},
  };
  // For every case: parse as written, then again with an unknown member. Compare all nodes, then
  // check that the line made exactly one relation whose only test is c.id.
  for (const Case& c : cases) {
    auto fast = ParseOne(c.line + "\n");
    ASSERT_TRUE(fast) << c.line << ": " << fast.error().message();
    // The last '}' closes the top-level object, even when white space follows it. The extra member
    // is inserted just before that brace.
    const size_t last = c.line.rfind('}');
    auto slow = ParseOne(c.line.substr(0, last) + ",\"unknown\":[1]" + c.line.substr(last) + "\n");
    ASSERT_TRUE(slow) << c.line << ": " << slow.error().message();
    const auto nodes = NodesOf(*fast);
    EXPECT_EQ(nodes, NodesOf(*slow)) << c.line;
    ASSERT_EQ(fast->TestRelations.size(), 1u) << c.line;
    EXPECT_EQ(fast->TestRelations[0].Tests, (std::vector<int64_t>{c.id})) << c.line;
    EXPECT_EQ(fast->TestRelations[0].Tests, slow->TestRelations[0].Tests) << c.line;
    ASSERT_TRUE(nodes.contains(c.id)) << c.line;
    // The last test-typed node with this id. This matters where a partner shares the id, as in the
    // case with all three nodes empty.
    const Node* test = nullptr;
    for (const Node& n : fast->Nodes) {
      if (n.ID == c.id && n.Type == "test") test = &n;
    }
    // With "Test":null the test is an all-zero node with id 0, and the source with id 9 is the
    // partner. Nodes[1] is that source, and its three flags must all be read.
    if (c.line.starts_with(R"({"Test":null)")) {
      // The test is all zero and shares id 0 with nothing else; its partner is the source.
      ASSERT_EQ(fast->Nodes.size(), 2u);
      EXPECT_EQ(fast->Nodes[1].Type, "source");
      EXPECT_TRUE(fast->Nodes[1].CallsReflection && fast->Nodes[1].AlwaysRun &&
                  fast->Nodes[1].HasFailed);
      continue;
    }
    ASSERT_TRUE(test) << c.line;
    EXPECT_EQ(test->Method, c.method) << c.line;
    EXPECT_EQ(test->Class, c.klass) << c.line;
  }
  // The partner is the source as soon as any member of it is set, even the ignored type.
  auto typed = ParseOne(R"({"test":{"id":8},"source":{"type":"t"},"resource":{"id":80}})");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->TestRelations[0].Source, 0);
  // The stored Type is "source", whatever the input's "type" says. Every other member stays zero.
  EXPECT_EQ(NodesOf(*typed).at(0),
            NodeFields("", "", 0, 0, "", "", "source", false, false, "", false));
}

// Tokens the usual road refuses reach the decoder, whose error names the line.
TEST(CallgraphParse, MalformedTokensFailWithTheDecodersText) {
  // Each token is rejected by the fast road and handed to the decoder. The expected text is the
  // decoder's own message, shown after the line in brackets.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"test":{"id":01}})", "invalid character '1' after object key:value pair"},
      {R"({"test":{"method":"abcdefghijk}})", "unexpected end of JSON input"},
      {R"({"test":{"method":"ab\qc"}})", "invalid character 'q' in string escape code"},
      {"{\"test\":{\"method\":\"a\tb\"}}", "invalid character '\\t' in string literal"},
      {R"({"test":{"callsReflection":tru}})",
       "invalid character '}' in literal true (expecting 'e')"},
      {R"({"test":{"hasFailed":1}})", "json: cannot unmarshal number into Go value of type bool"},
      {R"({"test":{"method":7}})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"test":{"id":1}} x)", "invalid character 'x' after top-level value"},
      {R"({"test":[]})", "json: cannot unmarshal array into Go value of type callgraph.Node"},
  };
  for (const auto& [line, why] : cases) {
    auto cg = ParseOne(line + "\n");
    ASSERT_FALSE(cg) << line;
    EXPECT_EQ(cg.error().message(),
              "data unmarshalling to json failed for line [" + line + "]: " + why);
  }
  // Numbers that are no 64-bit integer: refused as a number of the wrong type, whose text is the
  // decoder's own rendering of it.
  for (const std::string id : {"1.5", "1e3", "9223372036854775808", "-9223372036854775809",
                               "18446744073709551616", "99999999999999999999999"}) {
    const std::string line = R"({"test":{"id":)" + id + "}}";
    auto cg = ParseOne(line + "\n");
    ASSERT_FALSE(cg) << line;
    const std::string msg = cg.error().message();
    EXPECT_TRUE(msg.starts_with("data unmarshalling to json failed for line [" + line +
                                "]: json: cannot unmarshal number "))
        << msg;
    EXPECT_TRUE(msg.ends_with(" into Go value of type int64")) << msg;
  }
}

// Visibility lines read in one pass when plain, by the integer parser otherwise; both give the
// same ids and the same errors.
TEST(CallgraphParse, VisibilityLineShapes) {
  // Each case is one visibility line with its expected pair or error. Fields are shown joined by a
  // space, so ",1" shows an empty first field.
  struct Case {
    std::string line;
    int64_t first = 0, second = 0;
    std::string error = "";
  };
  // Signs and leading zeros are accepted, including 18- and 19-digit values and both limits.
  // Trailing spaces, empty fields, a lone or doubled sign, letters, one field or three fields are
  // errors.
  const Case cases[] = {
      {"1,2", 1, 2},
      {"-1,-2", -1, -2},
      {"+1,+2", 1, 2},
      {"007,-008", 7, -8},
      {"123456789012345678,-123456789012345678", 123456789012345678, -123456789012345678},
      {"1234567890123456789,-1234567890123456789", 1234567890123456789, -1234567890123456789},
      {"9223372036854775807,-9223372036854775808", INT64_MAX, INT64_MIN},
      {"9223372036854775808,1", 0, 0,
       "parsing failed: Id format is not correct 9223372036854775808 1"},
      {"1,2 ", 0, 0, "parsing failed: Id format is not correct 1 2 "},
      {",1", 0, 0, "parsing failed: Id format is not correct  1"},
      {"1,", 0, 0, "parsing failed: Id format is not correct 1 "},
      {"-,1", 0, 0, "parsing failed: Id format is not correct - 1"},
      {"1,-", 0, 0, "parsing failed: Id format is not correct 1 -"},
      {"--1,2", 0, 0, "parsing failed: Id format is not correct --1 2"},
      {"1x,2", 0, 0, "parsing failed: Id format is not correct 1x 2"},
      {"1", 0, 0, "parsing failed: string format is not correct [1]"},
      {"1,,2", 0, 0, "parsing failed: string format is not correct [1  2]"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string cg = dir.Write("cg.json", "{\"test\":{\"id\":1}}\n").string();
    // "5,6" goes first, so the case's own line is the second group. No case uses 5 as its first
    // id. The CRLF ending shows that CR is removed, while the "1,2 " case shows a trailing space
    // is not.
    const std::string vis = dir.Write("v.csv", "5,6\n" + c.line + "\r\n").string();
    Capture cap;
    auto got = CallGraphParser().Parse({cg}, {vis});
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.line << ": " << got.error().message();
    ASSERT_EQ(got->VisRelations.size(), 2u) << c.line;
    EXPECT_EQ(got->VisRelations[1].Source, c.first);
    EXPECT_EQ(got->VisRelations[1].Tests, (std::vector<int64_t>{c.second}));
  }
}

// Enough nodes, relations and visibility groups that every table grows many times over; each
// id keeps its own node, its tests in line order and its distinct visibility ids.
TEST(CallgraphParse, LargeGraphKeepsEveryNodeAndRelation) {
  // 150000 lines over 300 tests and 70000 partners. Test ids start at 1'000'000, so they never
  // collide with partner ids below 70000.
  std::string lines, vis;
  constexpr int64_t kTests = 300, kPartners = 70000, kLines = 150000;
  std::map<int64_t, std::vector<int64_t>> want_tests;
  for (int64_t i = 0; i < kLines; ++i) {
    // Partner p = i*7919 mod 70000. 7919 shares no factor with 70000, so the first 70000 lines
    // reach every partner once. That gives kTests + kPartners nodes.
    const int64_t t = 1'000'000 + i % kTests, p = (i * 7919) % kPartners;
    lines += "{\"test\":{\"id\":" + std::to_string(t) + ",\"method\":\"m" + std::to_string(i) +
             "\"},\"source\":{\"id\":" + std::to_string(p) + ",\"class\":\"class-of-" +
             std::to_string(p) + "\"}}\n";
    // Expected tests per partner, in line order, duplicates included.
    want_tests[p].push_back(t);
  }
  std::map<int64_t, std::vector<int64_t>> want_vis;
  // 200000 lines over 5000 groups (three consecutive lines per group each round). The second ids
  // are i*31 modulo 997, deduplicated in first-seen order.
  for (int64_t i = 0; i < 200000; ++i) {
    const int64_t a = (i / 3) % 5000, b = (i * 31) % 997;
    vis += std::to_string(a) + "," + std::to_string(b) + "\n";
    auto& ids = want_vis[a];
    if (std::find(ids.begin(), ids.end(), b) == ids.end()) ids.push_back(b);
  }
  TempDir dir;
  const std::string cg = dir.Write("cg.json", lines).string();
  const std::string v = dir.Write("v.csv", vis).string();
  Capture cap;
  auto got = CallGraphParser().Parse({cg}, {v});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Nodes.size(), static_cast<size_t>(kTests + kPartners));
  for (const Node& n : got->Nodes) {
    if (n.ID >= 1'000'000) {
      EXPECT_EQ(n.Type, "test");
      // The last line of each test: the highest i with i % kTests == its offset.
      const int64_t off = n.ID - 1'000'000;
      // Worked example for offset 0: (149999 - 0) / 300 * 300 = 149700, so the method is
      // "m149700". For offset 299 it is 149700 + 299 = 149999, the last line.
      EXPECT_EQ(n.Method, "m" + std::to_string((kLines - 1 - off) / kTests * kTests + off));
    } else {
      EXPECT_EQ(n.Type, "source");
      EXPECT_EQ(n.Class, "class-of-" + std::to_string(n.ID));
    }
  }
  std::map<int64_t, std::vector<int64_t>> got_tests, got_vis;
  for (const Relation& r : got->TestRelations) got_tests[r.Source] = r.Tests;
  for (const Relation& r : got->VisRelations) got_vis[r.Source] = r.Tests;
  // Equal sizes mean no partner has two relations.
  EXPECT_EQ(got_tests.size(), got->TestRelations.size());
  EXPECT_EQ(got_tests, want_tests);
  EXPECT_EQ(got_vis, want_vis);
}

// A folder with only a .csv file and an upper-case .JSON file has no call-graph file. The result
// is then an empty optional with no error and nothing written to standard error.
TEST(CallgraphParse, NothingToParseIsNoCallgraphAndNoError) {
  TempDir dir;
  dir.Write("only.csv", "garbage\n");
  dir.Write("x.JSON", "{}\n");
  {
    Capture cap;
    auto cg = ParseCallgraphFiles(dir.str());
    ASSERT_TRUE(cg) << cg.error().message();
    EXPECT_FALSE(cg->has_value());
    EXPECT_EQ(cap.err(), "");
  }
  {
    Capture cap;
    const std::string missing = dir.str() + "/missing";
    // A missing folder is also no graph and no error. The failure is only logged to standard
    // error.
    auto cg = ParseCallgraphFiles(missing);
    ASSERT_TRUE(cg) << cg.error().message();
    EXPECT_FALSE(cg->has_value());
    const std::string err = cap.err();
    EXPECT_TRUE(err.starts_with("error in getting files list in dir " + missing + ": ")) << err;
    EXPECT_EQ(err.find("<nil>"), std::string::npos) << err;  // both searches failed
    // A missing folder gives no map either, rather than an error.
    auto map = BuildClassToFileMapFromDir(missing);
    ASSERT_TRUE(map);
    EXPECT_FALSE(map->has_value());
  }
  // An empty folder name is the only case here that returns an error.
  auto empty = ParseCallgraphFiles("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "dataDir not present in request");
}

TEST(CallgraphFiles, SymlinkedDirectoriesAreNotFollowed) {
  TempDir dir;
  TempDir other;
  other.Write("linked.json", "{}\n");
  dir.Write("real/own.json", "{}\n");
  // The link points to a folder holding a .json file. That file must not appear in the list, while
  // the real subfolder is searched.
  std::filesystem::create_directory_symlink(other.path(), dir.path() / "link");
  Capture cap;
  CgFiles files = getCgFiles(dir.str(), "json", "csv");
  EXPECT_EQ(files.cg, (std::vector<std::string>{dir.str() + "/real/own.json"}));
  EXPECT_TRUE(files.vis.empty());
}

// Map keys are package.class, or the class alone when there is no package. Blank lines, text that
// is not JSON, and entries whose file is only white space are skipped. In the last line the source
// id is a string, yet that line still adds its test's entry.
TEST(ClassToFileMap, KeysFromPackageClassAndPythonFiles) {
  TempDir dir;
  dir.Write("a.json",
            R"({"Test":{"Package":"com.x","Class":"A","File":"src/A.java"}})"
            "\n"
            "\n"
            "not json\n"
            R"({"test":{"class":"Solo","file":"Solo.kt"}})"
            "\n"
            R"({"test":{"package":"p","class":"Blank","file":"  "}})"
            "\n"
            R"({"test":{"package":"tests","class":"test_a.py","file":"tests/unit/test_a.py"}})"
            "\n"
            R"({"test":{"package":"com.x","class":"A","file":"src/A2.java"},"source":{"id":"bad"}})"
            "\n");
  // A second file: a later entry replaces the first file's.
  dir.Write("z/b.json", R"({"test":{"class":"Solo","file":"later/Solo.kt"}})");
  Capture cap;
  auto map = BuildClassToFileMapFromDir(dir.str());
  ASSERT_TRUE(map) << map.error().message();
  ASSERT_TRUE(map->has_value());
  // The entry for the Python file gets two keys. One is package.class; the other comes from the
  // file path without ".py", with slashes turned into dots.
  const std::map<std::string, std::string> want = {
      {"com.x.A", "src/A2.java"},
      {"Solo", "later/Solo.kt"},
      {"tests.test_a.py", "tests/unit/test_a.py"},
      {"tests.unit.test_a", "tests/unit/test_a.py"},
  };
  EXPECT_EQ(**map, want);
}

TEST(ClassToFileMap, OverlongLineEndsOnlyItsFile) {
  TempDir dir;
  // 4 MiB of text plus an LF is over the line limit. Reading stops at that line, but the entry
  // before it is kept and the other file is still read.
  const std::string big = dir.Write("big.json", R"({"test":{"class":"A","file":"a.py"}})"
                                                "\n" +
                                                    std::string(4 * 1024 * 1024, 'x') + "\n")
                              .string();
  dir.Write("small.json", R"({"test":{"class":"B","file":"b.py"}})");
  Capture cap;
  auto map = BuildClassToFileMapFromDir(dir.str());
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->has_value());
  EXPECT_EQ((*map)->size(), 2u);  // the entry before the long line stays
  // The failure is logged to standard error only. The map is still returned.
  EXPECT_EQ(cap.err(),
            "failed to stream class-to-file map from " + big + ": bufio.Scanner: token too long\n");

  // One byte less (with its LF) is within the limit.
  std::map<std::string, std::string> m;
  // 4 MiB minus one byte plus its LF is accepted. The line is not JSON, which is skipped without
  // error.
  const std::string fits =
      dir.Write("fits.txt", std::string(4 * 1024 * 1024 - 1, 'x') + "\n").string();
  EXPECT_TRUE(streamClassToFileMap(fits, m));
  auto missing = streamClassToFileMap(dir.str() + "/nope.json", m);
  ASSERT_FALSE(missing);
  // A file that cannot be opened is an error from streamClassToFileMap, with the path named twice.
  EXPECT_EQ(missing.error().message(), "open " + dir.str() + "/nope.json: open " + dir.str() +
                                           "/nope.json: no such file or directory");
}

TEST(ClassToFileMap, BlankDirectoryGivesNoMap) {
  // An empty folder name, or one made only of white space, gives no map and no error.
  for (const char* d : {"", "  \t"}) {
    auto map = BuildClassToFileMapFromDir(d);
    ASSERT_TRUE(map);
    EXPECT_FALSE(map->has_value());
  }
}

// The agents write into the folder the test process is given, which ends in "/"; the files at
// its top and below it must all be found, however many slashes end the name.
TEST(CallgraphFiles, TheAgentsOutputFolderIsSearchedWithItsTrailingSlash) {
  TempDir data;
  // The output path comes from the environment variables built for the test process. The asserts
  // pin it under `data`, ending in "/cg/".
  auto env = CreateQvdEnvironment(base::Context::Background(), data.str(), 0, "", 1);
  ASSERT_TRUE(env) << env.error().message();
  const std::string out = env->vars.at("QVD_OUTPUT_PATH");
  ASSERT_TRUE(out.ends_with("/cg/")) << out;
  ASSERT_TRUE(out.starts_with(data.str() + "/")) << out;
  auto write = [&](const std::string& name, const std::string& content) {
    // Strips `data` and its slash from the output path, so TempDir::Write can take a relative
    // name.
    data.Write(out.substr(data.str().size() + 1) + name, content);
  };
  write("top.json", R"({"Test":{"ID":1,"Package":"p","Class":"A","File":"src/A.java"},)"
                    R"("Source":{"ID":2,"File":"src/B.java"}})"
                    "\n");
  write("m/n/deep.json", R"({"Test":{"ID":3,"Class":"C","File":"src/C.java"},"Source":{"ID":2}})"
                         "\n");
  write("m/n/vis.csv", "2,1\n");
  const std::string base = out.substr(0, out.size() - 1);
  // The folder with one trailing slash, with two, and with none. Every form must report paths with
  // one slash, as built from `base`.
  for (const std::string& dir : {out, out + "/", base}) {
    SCOPED_TRACE(dir);
    Capture cap;
    CgFiles files = getCgFiles(dir, "json", "csv");
    std::sort(files.cg.begin(), files.cg.end());
    EXPECT_EQ(files.cg, (std::vector<std::string>{base + "/m/n/deep.json", base + "/top.json"}));
    EXPECT_EQ(files.vis, (std::vector<std::string>{base + "/m/n/vis.csv"}));
    auto cg = ParseCallgraphFiles(dir);
    ASSERT_TRUE(cg) << cg.error().message();
    ASSERT_TRUE(cg->has_value()) << cap.out();
    // Ids 1, 2 and 3: source 2 appears on both lines but is one node.
    EXPECT_EQ((*cg)->Nodes.size(), 3u);
    EXPECT_EQ((*cg)->VisRelations.size(), 1u);
    auto map = BuildClassToFileMapFromDir(dir);
    ASSERT_TRUE(map && map->has_value());
    // Only the two tests give entries. The source has a file but no class or package.
    EXPECT_EQ(**map,
              (std::map<std::string, std::string>{{"p.A", "src/A.java"}, {"C", "src/C.java"}}));
  }
}

// A line that sets every member of every node, its keys taken from the field tables: a member
// added to the record and its table but not to the fast road sends the line to the decoder, and
// this test fails.
TEST(CallgraphParse, TheFastRoadReadsEveryMemberOfTheTable) {
  using internal::kInputFields;
  using internal::kNodeFields;
  // `spell` turns a table key into the key the line uses; `reversed` writes the members last
  // first, which the fast road reads by name instead of by their usual order.
  auto node = [&](int64_t base, auto spell, bool reversed) {
    std::vector<std::string> members;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (([&] {
         using M = std::remove_cvref_t<decltype(Node{}.*(kNodeFields.field<I>().member))>;
         std::string value;
         if constexpr (std::is_same_v<M, std::string>) {
           value = "\"t" + std::to_string(base + I) + "\"";
         } else if constexpr (std::is_same_v<M, bool>) {
           value = "true";
         } else {
           static_assert(std::is_same_v<M, int64_t>, "a member type this test cannot fill");
           value = std::to_string(base + I);
         }
         // The key comes from the table, spelled by `spell`, so every key the table knows appears
         // in the line.
         members.push_back("\"" + spell(kNodeFields.key<I>()) + "\":" + value);
       }()),
       ...);
    }
    (std::make_index_sequence<kNodeFields.size()>());
    if (reversed) std::reverse(members.begin(), members.end());
    std::string out = "{";
    // A comma goes before every member except the first, which follows the "{".
    for (const std::string& m : members) out += (out.size() > 1 ? "," : "") + m;
    return out + "}";
  };
  auto as_is = [](std::string_view k) { return std::string(k); };
  // Lowers only the first letter.
  auto camel = [](std::string_view k) {
    std::string s(k);
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
  };
  auto upper = [](std::string_view k) {
    std::string s(k);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto line = [&](auto spell, bool reversed) {
    // The three nodes use the first three input keys with bases 100, 200 and 300. Every member
    // value is therefore distinct, both within a node and across nodes.
    return "{\"" + spell(kInputFields.key<0>()) + "\":" + node(100, spell, reversed) + ",\"" +
           spell(kInputFields.key<1>()) + "\":" + node(200, spell, reversed) + ",\"" +
           spell(kInputFields.key<2>()) + "\":" + node(300, spell, reversed) + "}";
  };
  for (const std::string& text :
       {line(as_is, false), line(camel, false), line(upper, true), line(camel, true)}) {
    SCOPED_TRACE(text);
    // An empty result means the fast road gave the line to the decoder, which fails the test.
    const std::optional<Input> fast = internal::ReadLineFast(text);
    ASSERT_TRUE(fast) << "left to the decoder";
    Input slow;
    auto j = base::json::Parse(text);
    ASSERT_TRUE(j);
    ASSERT_TRUE(slow.ReadJSON(*j));
    for (auto which : {&Input::Test, &Input::Source, &Input::Resource}) {
      const Node& f = (*fast).*which;
      const Node& w = slow.*which;
      // Compares one member of the two readings. The expansion below runs it for every field index
      // in the table.
      auto same = [&]<size_t I>(std::integral_constant<size_t, I>) {
        constexpr auto member = kNodeFields.field<I>().member;
        EXPECT_EQ(f.*member, w.*member) << kNodeFields.key<I>();
      };
      [&]<size_t... I>(std::index_sequence<I...>) {
        (same(std::integral_constant<size_t, I>{}), ...);
      }
      (std::make_index_sequence<kNodeFields.size()>());
    }
    // Every member was read, not left empty by both roads.
    EXPECT_EQ(slow.Test.Package, "t100");
    EXPECT_EQ(slow.Resource.HasFailed, true);
    EXPECT_EQ(slow.Source.File, "t209");
    EXPECT_EQ(fast->Source.File, "t209");
  }
}

}  // namespace
}  // namespace zorv::agents::callgraph
