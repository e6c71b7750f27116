// Builds small zip archives for the tests with libzip.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::agents::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = S_IFREG | 0644;  // with the file type; S_IFDIR for a directory entry
};

// Writes an archive of `entries` (Unix attributes) to `path`.
inline void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (S_ISDIR(e.mode)) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(e.mode) << 16),
              0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace zorv::agents::testing
