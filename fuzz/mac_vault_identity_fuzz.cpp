// MacVault::decodeIdentity on arbitrary item bytes (a damaged or hostile "identity" item).
//
// Checks: a record whose key is a usable seed becomes an identity that encodes, decodes back
// to the same id and key, and encodes to the same bytes again; a record with any other key
// still decodes without harm (loadIdentity then sets it aside).

#include <cstddef>
#include <cstdint>

#include "core/crypto/crypto.h"
#include "fuzz/fuzz_support.h"
#include "net/mac_vault.h"

using namespace lumenbrook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = MacVault::decodeIdentity(ByteView(data, size));
  if (!record) return 0;
  auto key = crypto::Ed25519PrivateKey::fromRaw(record->key);
  LB_FUZZ_CHECK(key.has_value() == (record->key.size() == 32));
  if (!key) return 0;

  const DeviceIdentity identity(record->id, "Studio", std::move(*key));
  const std::string text = MacVault::encodeIdentity(identity);
  auto back = MacVault::decodeIdentity(asBytes(text));
  LB_FUZZ_CHECK(back && back->id == record->id && back->key == record->key);
  auto reloaded = crypto::Ed25519PrivateKey::fromRaw(back->key);
  LB_FUZZ_CHECK(reloaded && reloaded->publicKey() == identity.publicKey());
  LB_FUZZ_CHECK(
      MacVault::encodeIdentity(DeviceIdentity(back->id, "Studio", std::move(*reloaded))) == text);
  return 0;
}
