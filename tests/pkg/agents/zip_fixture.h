// Builds small zip archives for the tests with minizip's writer.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::agents::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = S_IFREG | 0644;  // with the file type; S_IFDIR for a directory entry
};

// Writes an archive of `entries` (Unix attributes, deflated) to `path`, replacing it.
inline void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(z, nullptr) << path;
  constexpr unsigned long kMadeByUnix = (3u << 8) | 20;
  constexpr unsigned long kUtf8Names = 1u << 11;
  for (const auto& e : entries) {
    zip_fileinfo info{};
    info.external_fa = static_cast<unsigned long>(e.mode) << 16;
    const bool dir = S_ISDIR(e.mode);
    ASSERT_EQ(zipOpenNewFileInZip4_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      dir ? 0 : Z_DEFLATED, dir ? 0 : Z_DEFAULT_COMPRESSION, 0,
                                      -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix,
                                      kUtf8Names, e.content.size() >= 0xffffffffu),
              ZIP_OK)
        << e.name;
    ASSERT_EQ(zipWriteInFileInZip(z, e.content.data(), static_cast<unsigned>(e.content.size())),
              ZIP_OK)
        << e.name;
    ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK) << e.name;
  }
  ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

}  // namespace zorv::agents::testing
