#pragma once
// Lets a test watch SymmetricKey wipe its buffers: the observer sees each buffer right after
// it was overwritten and before it is released or reused, so reading it is defined. For
// tests only; one observer for the whole process, set and cleared by one test at a time.

#include "core/crypto/crypto.h"

namespace lumenbrook::crypto {

struct SymmetricKeyTesting {
  using WipeObserver = void (*)(ByteView wiped);
  // nullptr stops observing.
  static void setWipeObserver(WipeObserver observer);
  // Where the key's bytes live, to recognise its buffer in the observer.
  static const std::uint8_t* buffer(const SymmetricKey& key) { return key.bytes_.data(); }
};

}  // namespace lumenbrook::crypto
