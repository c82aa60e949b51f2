#pragma once

#include "util/HashContext.h"

namespace qeva {

// Incremental SHA-1.
class Sha1 : public HashContext {
  public:
    Sha1() : HashContext(THashKind::hkSha1) {}
};

// Incremental SHA-256.
class Sha256 : public HashContext {
  public:
    Sha256() : HashContext(THashKind::hkSha256) {}
};

}  // namespace qeva
