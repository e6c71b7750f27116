/*
 * Exposes the build-set version text, empty unless ZORV_VERSION_TEXT is defined.
 */
#include "version/version.h"

#ifndef ZORV_VERSION_TEXT
#define ZORV_VERSION_TEXT ""
#endif

namespace zorv::version {

const std::string_view Version = ZORV_VERSION_TEXT;

}  // namespace zorv::version
