// Captured output with the program's logging on at debug level, for tests that read what a
// package logs. Logging is put back as it was before any set-up.
#pragma once

#include "pkg/log/log.h"
#include "support/capture.h"

namespace zorv::testing {

class LogCapture : public CapturedOutput {
 public:
  LogCapture() { log::Setup(log::kLevelDebug); }
  ~LogCapture() { log::ResetForTesting(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace zorv::testing
