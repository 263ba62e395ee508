/*
 * Implements both sides of the pairing exchange on shared helpers. Each side commits to its
 * ephemeral X25519 key and nonce with a SHA-256 hash, reveals them later, and rebuilds the same
 * length-prefixed transcript from what was exchanged. PhonePairing records the Mac in receive and
 * checks everything in finish; MacPairing records the phone in start, derives and keeps the result
 * in reveal, and checks the phone's proof in verify. HKDF over the shared secret, salted with the
 * transcript's hash, gives the code and key, so any differing field gives both sides different
 * results. Each step runs all its checks before setting the optional member it fills.
 */
#include "core/security/pairing.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/security/hex.h"

namespace lumenbrook {
namespace {

// Written without a length prefix at the front of both the start message and the transcript; both
// ends must use the same text or no tag, signature or code will match.
constexpr std::string_view kLabel = "lumenbrook-pair-v2";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 32;
// 32 hexadecimal characters decode to the 16 bytes of key a pairing window's secret carries.
constexpr std::size_t kSecretHexLength = 32;

// A field's length is written in 4 bytes, so a size above 4294967295 could not be encoded; every
// entry point checks this before building a message.
bool fitsField(std::size_t size) { return size <= std::numeric_limits<std::uint32_t>::max(); }

// REQUIRES: fitsField(data.size()); the entry points refuse longer texts, so a length is never
// truncated into an ambiguous encoding.
void appendField(Bytes& out, ByteView data) {
  // For example the 3-byte text "abc" becomes 00 00 00 03 61 62 63; the prefix keeps bytes from
  // moving between neighbouring fields without changing the encoding.
  appendU32BE(out, static_cast<std::uint32_t>(data.size()));
  append(out, data);
}
void appendField(Bytes& out, std::string_view text) { appendField(out, asBytes(text)); }
// The UUID goes in as its raw bytes, not as its text.
void appendField(Bytes& out, const Uuid& id) { appendField(out, ByteView(id.bytes())); }

// The secret as a key, only when it is the 16 bytes a pairing window makes: a shorter key, or
// none, would prove nothing.
std::optional<crypto::SymmetricKey> qrKey(std::string_view secretHex) {
  // The length is checked before decoding; a text that fails to decode also gives no key.
  if (secretHex.size() != kSecretHexLength) return std::nullopt;
  auto bytes = hexDecode(secretHex);
  if (!bytes) return std::nullopt;
  return crypto::SymmetricKey(*bytes);
}

// Prefixing the purpose ("start", "mac", "phone") keeps a tag made for one step from verifying for
// another over the same data.
Bytes labelled(std::string_view label, ByteView data) {
  Bytes message = toBytes(label);
  append(message, data);
  return message;
}

Bytes mac(const crypto::SymmetricKey& key, std::string_view label, ByteView data) {
  crypto::Digest d = crypto::hmacSha256(key.bytes(), labelled(label, data));
  return Bytes(d.begin(), d.end());
}

bool validMac(ByteView tag, const crypto::SymmetricKey& key, std::string_view label,
              ByteView data) {
  return crypto::isValidHmacSha256(tag, key.bytes(), labelled(label, data));
}

// Verification is over label, "-sig", then data, so it succeeds only when the signer built exactly
// those bytes.
bool validSignature(ByteView publicKey, std::string_view label, ByteView data, ByteView signature) {
  Bytes message = toBytes(label);
  append(message, asBytes("-sig"));
  append(message, data);
  return crypto::ed25519Verify(publicKey, message, signature);
}

// Key then nonce with no length prefixes; `agree` later requires both to be 32 bytes.
Bytes commit(ByteView eph, ByteView nonce) {
  Bytes message(eph.begin(), eph.end());
  append(message, nonce);
  crypto::Digest d = crypto::sha256(message);
  return Bytes(d.begin(), d.end());
}

// The bytes `startTag` and `validStart` both tag; the field order must stay the same in both.
Bytes startMessage(const Uuid& id, std::string_view name, ByteView key, ByteView commitP) {
  Bytes m = toBytes(kLabel);
  appendField(m, id);
  appendField(m, name);
  appendField(m, key);
  appendField(m, commitP);
  return m;
}

struct TranscriptParts {
  const Uuid& phoneID;
  std::string_view phoneName;
  ByteView phoneKey;
  ByteView macKey;
  std::string_view hostName;
  ByteView commitP;
  ByteView commitM;
  ByteView ephP;
  ByteView nonceP;
  ByteView ephM;
  ByteView nonceM;
};

// Each side fills the eleven parts from its own values and the peer's, so the two transcripts are
// equal only when every value agrees.
Bytes transcript(const TranscriptParts& p) {
  Bytes t = toBytes(kLabel);
  appendField(t, p.phoneID);
  appendField(t, p.phoneName);
  appendField(t, p.phoneKey);
  appendField(t, p.macKey);
  appendField(t, p.hostName);
  appendField(t, p.commitP);
  appendField(t, p.commitM);
  appendField(t, p.ephP);
  appendField(t, p.nonceP);
  appendField(t, p.ephM);
  appendField(t, p.nonceM);
  return t;
}

// A peer's ephemeral key is usable when it is 32 bytes and agrees on a shared secret with
// ours (X25519 refuses low-order points, whose secret an attacker would know).
std::optional<crypto::SymmetricKey> agree(const crypto::X25519PrivateKey& eph, ByteView peer,
                                          ByteView peerNonce) {
  // The nonce size is checked here as well, since the commitment check before this accepts any
  // sizes that hash to the same value.
  if (peer.size() != kKeySize || peerNonce.size() != kNonceSize) return std::nullopt;
  auto shared = eph.sharedSecret(peer);
  if (!shared) return std::nullopt;
  return std::move(shared).value();
}

std::optional<PairingResult> derive(const crypto::SymmetricKey& shared, Bytes t) {
  crypto::Digest salt = crypto::sha256(t);
  auto codeKey = crypto::hkdfSha256(shared.bytes(), salt, asBytes("code"), 8);
  auto psk = crypto::hkdfSha256(shared.bytes(), salt, asBytes("psk"), 32);
  // The code key must be exactly 8 bytes before loadU64BE reads 8 bytes from it.
  if (!codeKey || !psk || codeKey->size() != 8) return std::nullopt;
  std::uint64_t n = loadU64BE(codeKey->bytes().data());
  char code[8];
  // The 64-bit number is reduced mod 1000000 and zero-padded: n = 1234567 gives "234567", n = 42
  // gives "000042"; six digits and the terminating NUL fit in the 8-byte buffer.
  std::snprintf(code, sizeof code, "%06" PRIu64, n % 1000000);
  return PairingResult{code, std::move(psk).value(), std::move(t)};
}

Bytes keyBytes(const crypto::PublicKey& k) { return Bytes(k.begin(), k.end()); }

}  // namespace

// --- phone ----------------------------------------------------------------------------------

PhonePairing::PhonePairing(DeviceIdentity identity, QRPayload qr)
    : PhonePairing(std::move(identity), std::move(qr), crypto::X25519PrivateKey::generate(),
                   crypto::randomArray<32>()) {}

PhonePairing::PhonePairing(DeviceIdentity identity, QRPayload qr, crypto::X25519PrivateKey eph,
                           const PairingNonce& nonce)
    : eph_(std::move(eph)), nonce_(nonce), identity_(std::move(identity)), qr_(std::move(qr)) {}

Bytes PhonePairing::ephemeralPublic() const { return keyBytes(eph_.publicKey()); }

Bytes PhonePairing::commitment() const { return commit(ephemeralPublic(), nonce_); }

PhonePairing::Reveal PhonePairing::reveal() const {
  return Reveal{ephemeralPublic(), Bytes(nonce_.begin(), nonce_.end())};
}

// Returns empty instead of failing when there is no usable secret or the name is too long to
// encode.
Bytes PhonePairing::startTag() const {
  auto key = qrKey(qr_.secret);
  if (!key || !fitsField(identity_.name().size())) return {};
  return mac(*key, "start",
             startMessage(identity_.id(), identity_.name(), keyBytes(identity_.publicKey()),
                          commitment()));
}

Result<Unit, PairingError> PhonePairing::receive(ByteView macIdentityKey, std::string_view hostName,
                                                 ByteView commitM) {
  // Refusing a second call keeps the recorded Mac from being replaced mid-attempt.
  if (mac_) return Failure{PairingError::wrongStep};
  if (macIdentityKey.size() != kKeySize) return Failure{PairingError::badKey};
  // Binds the Mac's identity key to the fingerprint printed in the scanned QR code.
  if (DeviceIdentity::fingerprint(macIdentityKey) != qr_.hostFingerprint) {
    return Failure{PairingError::badKey};
  }
  if (commitM.size() != kKeySize || !fitsField(hostName.size())) {
    return Failure{PairingError::badKey};
  }
  // Recorded only after every check passed, so a failed call changes nothing.
  mac_ = Mac{Bytes(macIdentityKey.begin(), macIdentityKey.end()), std::string(hostName),
             Bytes(commitM.begin(), commitM.end())};
  return Unit{};
}

Result<PhonePairing::Finish, PairingError> PhonePairing::finish(ByteView macEph, ByteView macNonce,
                                                                ByteView sigM,
                                                                ByteView tagM) const {
  if (!mac_) return Failure{PairingError::wrongStep};
  // The reveal is checked against the earlier commitment before any key agreement is attempted.
  if (commit(macEph, macNonce) != mac_->commitM) return Failure{PairingError::commitmentMismatch};
  auto shared = agree(eph_, macEph, macNonce);
  if (!shared) return Failure{PairingError::badKey};

  Bytes phoneKey = keyBytes(identity_.publicKey());
  Bytes ephP = ephemeralPublic();
  // The phone puts its own values in the phone positions and the Mac's received ones in the Mac
  // positions, matching the order MacPairing::reveal uses.
  Bytes t =
      transcript({identity_.id(), identity_.name(), phoneKey, mac_->identityKey, mac_->hostName,
                  commitment(), mac_->commitM, ephP, nonce_, macEph, macNonce});
  if (!validSignature(mac_->identityKey, "mac", t, sigM)) {
    return Failure{PairingError::badSignature};
  }
  auto key = qrKey(qr_.secret);
  // With no usable QR secret no tag is checked here, and tagP below is left empty.
  if (key && !validMac(tagM, *key, "mac", t)) return Failure{PairingError::notFromThisQR};

  Bytes sigP = identity_.sign("phone", t);
  Bytes tagP = key ? mac(*key, "phone", t) : Bytes{};
  // derive takes the transcript by value, so t is moved and not used again in this function.
  auto result = derive(*shared, std::move(t));
  if (!result) return Failure{PairingError::badKey};
  return Finish{std::move(*result), std::move(sigP), std::move(tagP)};
}

// --- Mac ------------------------------------------------------------------------------------

bool MacPairing::validStart(std::string_view secretHex, ByteView tag, const Uuid& id,
                            std::string_view name, ByteView phoneKey, ByteView commitP) {
  // Every length is checked so startMessage never truncates a length prefix.
  auto key = qrKey(secretHex);
  if (!key || !fitsField(name.size()) || !fitsField(phoneKey.size()) ||
      !fitsField(commitP.size())) {
    return false;
  }
  return validMac(tag, *key, "start", startMessage(id, name, phoneKey, commitP));
}

MacPairing::MacPairing(DeviceIdentity identity, std::string_view secretHex)
    : MacPairing(std::move(identity), secretHex, crypto::X25519PrivateKey::generate(),
                 crypto::randomArray<32>()) {}

MacPairing::MacPairing(DeviceIdentity identity, std::string_view secretHex,
                       crypto::X25519PrivateKey eph, const PairingNonce& nonce)
    : eph_(std::move(eph)),
      nonce_(nonce),
      identity_(std::move(identity)),
      secret_(qrKey(secretHex)) {}

Bytes MacPairing::ephemeralPublic() const { return keyBytes(eph_.publicKey()); }

Bytes MacPairing::commitment() const { return commit(ephemeralPublic(), nonce_); }

Result<Bytes, PairingError> MacPairing::start(const Uuid& phoneID, std::string_view name,
                                              ByteView phoneKey, ByteView commitP) {
  if (phone_) return Failure{PairingError::wrongStep};
  // Checks happen before phone_ is set, keeping a failed call free of effects.
  if (phoneKey.size() != kKeySize || commitP.size() != kKeySize || !fitsField(name.size())) {
    return Failure{PairingError::badKey};
  }
  crypto::PublicKey own = identity_.publicKey();
  // Refuses a phone that presents this Mac's own identity key.
  if (std::equal(phoneKey.begin(), phoneKey.end(), own.begin(), own.end())) {
    return Failure{PairingError::badKey};
  }
  phone_ = Phone{PhoneInfo{phoneID, std::string(name), Bytes(phoneKey.begin(), phoneKey.end())},
                 Bytes(commitP.begin(), commitP.end())};
  return commitment();
}

Result<MacPairing::Reveal, PairingError> MacPairing::reveal(ByteView phoneEph, ByteView phoneNonce,
                                                            std::string_view hostName) {
  // Reveal runs once: a second call would otherwise overwrite the pending result.
  if (!phone_ || pending_) return Failure{PairingError::wrongStep};
  if (commit(phoneEph, phoneNonce) != phone_->commitP) {
    return Failure{PairingError::commitmentMismatch};
  }
  auto shared = agree(eph_, phoneEph, phoneNonce);
  if (!shared || !fitsField(hostName.size())) return Failure{PairingError::badKey};

  Bytes macKey = keyBytes(identity_.publicKey());
  Bytes ephM = ephemeralPublic();
  Bytes nonceM(nonce_.begin(), nonce_.end());
  Bytes t = transcript({phone_->info.id, phone_->info.name, phone_->info.key, macKey, hostName,
                        phone_->commitP, commitment(), phoneEph, phoneNonce, ephM, nonceM});
  // t is copied into derive because the transcript is kept in pending_ for verify.
  auto result = derive(*shared, t);
  if (!result) return Failure{PairingError::badKey};

  Reveal out{std::move(ephM), std::move(nonceM), identity_.sign("mac", t),
             secret_ ? mac(*secret_, "mac", t) : Bytes{}};
  // Set last, after the result and output exist; verify depends on it.
  pending_ = Pending{std::move(t), std::move(*result)};
  return out;
}

// Const and reads only pending_, so repeated calls with the same inputs give the same outcome.
Result<PairingResult, PairingError> MacPairing::verify(ByteView sigP, ByteView tagP) const {
  if (!phone_ || !pending_) return Failure{PairingError::wrongStep};
  if (!validSignature(phone_->info.key, "phone", pending_->transcript, sigP)) {
    return Failure{PairingError::badSignature};
  }
  // Without a secret the check always fails, so a Mac with no usable window secret never completes
  // pairing.
  if (!secret_ || !validMac(tagP, *secret_, "phone", pending_->transcript)) {
    return Failure{PairingError::notFromThisQR};
  }
  return pending_->result;
}

std::optional<MacPairing::PhoneInfo> MacPairing::phoneInfo() const {
  if (!phone_) return std::nullopt;
  return phone_->info;
}

}  // namespace lumenbrook
