// case_table_gen <output>: writes the Unicode case mapping of the C library's C.UTF-8 locale on
// the build machine as the tables of base/strings.cc (ToLower, ToUpper). Built into the program,
// the mapping is the same on every machine: a statically linked program would otherwise read
// the locale files of whatever machine it runs on, and find none in a container that has none.
//
// Each direction is a table of deltas (mapped rune minus rune) in blocks of kBlock runes, the
// blocks that are alike kept once, and an index from a rune's block number to its block.
#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kRunes = 0x110000;
constexpr int kBlock = 128;

bool Write(FILE* out, const char* name, wint_t (*map)(wint_t, locale_t), locale_t loc) {
  std::vector<std::vector<int32_t>> blocks;
  std::map<std::vector<int32_t>, size_t> known;
  std::vector<size_t> index;
  for (int first = 0; first < kRunes; first += kBlock) {
    std::vector<int32_t> deltas;
    for (int r = first; r < first + kBlock; ++r) {
      deltas.push_back(static_cast<int32_t>(map(static_cast<wint_t>(r), loc)) - r);
    }
    auto [it, added] = known.emplace(deltas, blocks.size());
    if (added) blocks.push_back(deltas);
    index.push_back(it->second);
  }
  if (blocks.size() > 256) {
    std::fprintf(stderr, "case_table_gen: %zu blocks of %s do not fit an 8-bit index\n",
                 blocks.size(), name);
    return false;
  }
  std::fprintf(out, "inline constexpr uint8_t k%sBlockOf[%zu] = {", name, index.size());
  for (size_t i = 0; i < index.size(); ++i) {
    std::fprintf(out, "%s%zu,", i % 32 ? "" : "\n    ", index[i]);
  }
  std::fprintf(out, "\n};\ninline constexpr int32_t k%sDelta[%zu][%d] = {\n", name, blocks.size(),
               kBlock);
  for (const auto& block : blocks) {
    std::fprintf(out, "    {");
    for (size_t i = 0; i < block.size(); ++i) {
      std::fprintf(out, "%s%d,", i % 16 ? "" : "\n        ", block[i]);
    }
    std::fprintf(out, "},\n");
  }
  std::fprintf(out, "};\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: case_table_gen <output>\n");
    return 2;
  }
  const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!loc) {
    std::fprintf(stderr,
                 "case_table_gen: the C library has no C.UTF-8 locale to take the case "
                 "mapping from\n");
    return 1;
  }
  // Written beside and renamed over, so that a run cut short leaves no table that looks whole.
  const std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (!out) {
    std::perror(tmp.c_str());
    return 1;
  }
  std::fprintf(out,
               "// Made by case_table_gen from the C library's C.UTF-8 locale; not to be edited.\n"
               "#pragma once\n#include <cstdint>\n"
               "namespace zorv::base::case_table {\n"
               "inline constexpr int kRunes = %d;\ninline constexpr int kBlock = %d;\n",
               kRunes, kBlock);
  const bool ok = Write(out, "Lower", towlower_l, loc) && Write(out, "Upper", towupper_l, loc);
  std::fprintf(out, "}  // namespace zorv::base::case_table\n");
  if (std::fclose(out) != 0 || !ok || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
