#include "pkg/cov/format/parser.h"
