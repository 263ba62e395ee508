/*
 * Drives one phone connection on the host. receive picks the single message type the current phase
 * accepts and hands it to one on-handler, which checks it, moves phase_ on and returns the ordered
 * outputs for the owner. Pairing state lives in pairing_ and pendingResult_ until settlePairing
 * combines the phone's verdict from onPairPhoneConfirmed with the user's from confirmPairing.
 * Login state passes from onClientHello through keys_ and hello_ to onClientFinish, which builds
 * the control opener and sealer that onSealed and seal use. Each rejected phone message leaves the
 * session closed, either through fail or by setting phase_ directly.
 */
#include "core/session/host_session.h"

#include <utility>

#include "core/messages/control_codec.h"
#include "core/session/confirmation_tag.h"

namespace lumenbrook {
namespace {

using Output = HostSession::Output;

// Close reasons: they reach the host's log as "close: <reason>".
constexpr std::string_view kBadHello = "bad hello";
constexpr std::string_view kRefused = "refused";
constexpr std::string_view kPairingClosed = "pairing closed";
constexpr std::string_view kStartTagInvalid = "start tag invalid";
constexpr std::string_view kBadPairStart = "bad pairStart";
constexpr std::string_view kCommitmentMismatch = "commitment mismatch";
constexpr std::string_view kPhoneProofFailed = "phone proof failed";
constexpr std::string_view kBadPhoneConfirmation = "bad phone confirmation";
constexpr std::string_view kCodesDidntMatch = "codes didn't match";
constexpr std::string_view kAlreadyPaired = "already paired";
// Success also closes, since a pairing session always ends closed.
constexpr std::string_view kPaired = "paired; phone reconnects with the new key";
constexpr std::string_view kBadProof = "bad proof";
constexpr std::string_view kNoOpener = "no opener";
constexpr std::string_view kBadSealedFrame = "bad sealed frame";
constexpr std::string_view kUnexpected = "unexpected message";

// Wrap a wire message or a close reason in the Output variant, so handlers can build their result
// lists inline.
Output send(Wire::Value message) { return Output{Output::Send{Wire{std::move(message)}}}; }
Output close(std::string_view reason) { return Output{Output::Close{std::string(reason)}}; }

// Copies the public key's bytes into a Bytes buffer for a wire message.
Bytes raw(const crypto::PublicKey& key) { return Bytes(key.begin(), key.end()); }

// Every record of one opened payload, or nothing when any of it is malformed. The payload is
// one authenticated unit, so a trailing partial record can never be completed: it is as bad
// as a broken one.
std::optional<std::vector<Envelope>> decodePayload(Bytes plaintext) {
  auto envelopes = ControlCodec::decode(plaintext);
  // The emptiness check relies on decode consuming the bytes it parses from plaintext. Anything
  // left over is a partial record, and it rejects the whole payload, records that parsed well
  // included.
  if (!envelopes || !plaintext.empty()) return std::nullopt;
  return std::move(envelopes).value();
}

}  // namespace

// liveTrust_ may be empty; trust() then falls back to ownTrust_.
HostSession::HostSession(DeviceIdentity identity, TrustFunction liveTrust, TrustStore ownTrust,
                         SecretFunction pairingSecret, Clock clock)
    : liveTrust_(std::move(liveTrust)),
      ownTrust_(std::move(ownTrust)),
      identity_(std::move(identity)),
      pairingSecret_(std::move(pairingSecret)),
      clock_(std::move(clock)) {}

HostSession HostSession::withLiveTrust(DeviceIdentity identity, TrustFunction liveTrust,
                                       SecretFunction pairingSecret, Clock clock) {
  // ownTrust_ starts as a default store and is never used for decisions, because trust() prefers
  // liveTrust_ whenever it is set.
  return HostSession(std::move(identity), std::move(liveTrust), TrustStore(),
                     std::move(pairingSecret), std::move(clock));
}

HostSession HostSession::withTrust(DeviceIdentity identity, TrustStore trust,
                                   SecretFunction pairingSecret, Clock clock) {
  // Passing nullptr leaves liveTrust_ empty, so trust() reads ownTrust_ and settlePairing adds new
  // devices to it.
  return HostSession(std::move(identity), nullptr, std::move(trust), std::move(pairingSecret),
                     std::move(clock));
}

HostSession HostSession::withTrust(DeviceIdentity identity, TrustStore trust,
                                   std::optional<std::string> pairingSecret, Clock clock) {
  // The lambda returns a copy of the same secret on every call. A nullopt secret makes every
  // pairStart end with kPairingClosed.
  return withTrust(std::move(identity), std::move(trust),
                   SecretFunction([secret = std::move(pairingSecret)] { return secret; }),
                   std::move(clock));
}

// Calls liveTrust_ on every access and dereferences the result, so the function must not return
// null, and two calls may see different store states.
const TrustStore& HostSession::trust() const { return liveTrust_ ? *liveTrust_() : ownTrust_; }

std::vector<Output> HostSession::fail(std::string reason, std::optional<std::string_view> text,
                                      bool counts) {
  // Closes first, then returns up to three outputs in order: a refused message with text for the
  // phone, a PairingFailed tick, and the Close. For example, a bad reveal gives Send(Refused
  // pairCheckRefusal), PairingFailed, Close("commitment mismatch").
  phase_ = Phase::closed;
  std::vector<Output> out;
  if (text) out.push_back(send(Wire::Refused{std::string(*text)}));
  if (counts) out.push_back(Output{Output::PairingFailed{}});
  out.push_back(Output{Output::Close{std::move(reason)}});
  return out;
}

std::vector<Output> HostSession::receive(const Wire& message) {
  const Wire::Value& v = message.value;
  switch (phase_) {
    case Phase::closed:
      // A closed session answers nothing, not even a Close.
      return {};
    case Phase::fresh:
      if (auto* m = std::get_if<Wire::ClientHello>(&v)) return onClientHello(*m);
      if (auto* m = std::get_if<Wire::PairStart>(&v)) return onPairStart(*m);
      break;
    case Phase::pairCommitted:
      if (auto* m = std::get_if<Wire::PairReveal>(&v)) return onPairReveal(*m);
      break;
    case Phase::pairRevealed:
      if (auto* m = std::get_if<Wire::PairPhoneProof>(&v)) return onPairPhoneProof(*m);
      break;
    case Phase::pairAwaitingPerson:
      if (auto* m = std::get_if<Wire::PairPhoneConfirmed>(&v)) return onPairPhoneConfirmed(*m);
      break;
    case Phase::handshaking:
      if (auto* m = std::get_if<Wire::ClientFinish>(&v)) return onClientFinish(*m);
      break;
    case Phase::authenticated:
      if (auto* m = std::get_if<Wire::Sealed>(&v)) return onSealed(*m);
      break;
  }
  // Counted toward the pairing lock-out only while the key exchange itself is under way.
  const bool counts = phase_ == Phase::pairCommitted || phase_ == Phase::pairRevealed;
  // Reached when the message type doesn't fit the phase. For example, any stray message in
  // pairRevealed counts toward lock-out, but the same message in pairAwaitingPerson or handshaking
  // does not.
  return fail(std::string(kUnexpected), std::nullopt, counts);
}

std::vector<Output> HostSession::onClientHello(const Wire::ClientHello& m) {
  // Size checks come before any trust lookup. A malformed hello closes without refused text and
  // without a PairingFailed tick; the handle must be exactly 32 bytes.
  if (m.nonce.size() != Handshake::nonceSize || m.handle.size() != 32) {
    phase_ = Phase::closed;
    return {close(kBadHello)};
  }
  const PairedDevice* device = trust().device(m.handle, m.nonce);
  // An unknown handle is refused with the store's own text, and it doesn't count toward the
  // pairing lock-out.
  if (!device) return fail(std::string(kRefused), TrustStore::refusal, false);

  // Keys come from the device's psk and both nonces. keys_ and hello_ are kept until ClientFinish
  // shows the phone derived the same keys.
  Handshake::HostReply reply =
      Handshake::hostReply(device->psk, device->id, m.nonce, Handshake::nonce());
  keys_ = std::move(reply.keys);
  hello_ = Hello{device->id, device->identityKey};
  phase_ = Phase::handshaking;
  return {send(Wire::ServerHello{std::move(reply.nonceH), std::move(reply.macH)})};
}

std::vector<Output> HostSession::onPairStart(const Wire::PairStart& m) {
  // The secret is read once per pairStart. An empty function acts like a closed window.
  std::optional<std::string> secret = pairingSecret_ ? pairingSecret_() : std::nullopt;
  if (!secret) return fail(std::string(kPairingClosed), pairRefusal, false);
  // The tag and trust checks run before any pairing state exists, and failures here aren't counted
  // as pairing attempts.
  if (!MacPairing::validStart(*secret, m.tag, m.deviceID, m.name, m.identityKey, m.commitment)) {
    return fail(std::string(kStartTagInvalid), pairRefusal, false);
  }
  ConnectDecision decision = trust().canPair(m.deviceID, m.identityKey);
  // The decision's reason is used both as the close reason and as the refused text shown on the
  // phone.
  if (!decision.allowed()) return fail(decision.reason(), decision.reason(), false);

  MacPairing pairing(identity_, *secret);
  auto commitM = pairing.start(m.deviceID, m.name, m.identityKey, m.commitment);
  // Unlike the checks above, a start that MacPairing rejects counts toward lock-out.
  if (!commitM) return fail(std::string(kBadPairStart), std::nullopt, true);

  // pairing_ is set only after start succeeded, and it carries the exchange through the reveal and
  // proof steps.
  pairing_.emplace(std::move(pairing));
  phase_ = Phase::pairCommitted;
  return {send(Wire::PairMacCommit{raw(identity_.publicKey()), identity_.name(),
                                   std::move(commitM).value()})};
}

std::vector<Output> HostSession::onPairReveal(const Wire::PairReveal& m) {
  // A missing pairing_ and a failed reveal both fall through to the same counted failure.
  if (pairing_) {
    auto reveal = pairing_->reveal(m.publicKey, m.nonce, identity_.name());
    if (reveal) {
      phase_ = Phase::pairRevealed;
      MacPairing::Reveal& r = reveal.value();
      return {send(Wire::PairMacReveal{std::move(r.ephM), std::move(r.nonceM), std::move(r.sigM),
                                       std::move(r.tagM)})};
    }
  }
  return fail(std::string(kCommitmentMismatch), pairCheckRefusal, true);
}

std::vector<Output> HostSession::onPairPhoneProof(const Wire::PairPhoneProof& m) {
  // Without phoneInfo the proof isn't verified at all and fails as counted.
  std::optional<MacPairing::PhoneInfo> phone = pairing_ ? pairing_->phoneInfo() : std::nullopt;
  if (phone) {
    auto result = pairing_->verify(m.signature, m.tag);
    if (result) {
      // The result is held until both verdicts arrive. The owner shows the code, and the phone is
      // told it is shown.
      pendingResult_ = std::move(result).value();
      phase_ = Phase::pairAwaitingPerson;
      return {Output{Output::ShowPairingCode{pendingResult_->code, phone->name}},
              send(Wire::PairCodeShown{})};
    }
  }
  return fail(std::string(kPhoneProofFailed), phoneProofRefusal, true);
}

std::vector<Output> HostSession::onPairPhoneConfirmed(const Wire::PairPhoneConfirmed& m) {
  // Rejects a second confirmation, one with no pending result, and one whose tag doesn't match the
  // result and the claimed ok. Each of these counts as a failed attempt.
  if (phoneSaid_ || !pendingResult_ ||
      !confirmation::isValid(m.tag, *pendingResult_, confirmation::phoneSide, m.ok)) {
    return fail(std::string(kBadPhoneConfirmation), std::nullopt, true);
  }
  // Stores the phone's verdict even when it is false; settlePairing decides what that means.
  phoneSaid_ = m.ok;
  return settlePairing();
}

std::vector<Output> HostSession::confirmPairing(bool ok) {
  // Outside pairAwaitingPerson, or after the user already answered, this yields no outputs.
  if (phase_ != Phase::pairAwaitingPerson || macSaid_) return {};
  macSaid_ = ok;
  return settlePairing();
}

std::vector<Output> HostSession::settlePairing() {
  std::optional<MacPairing::PhoneInfo> phone = pairing_ ? pairing_->phoneInfo() : std::nullopt;
  if (!pendingResult_ || !phone) return {};

  // An optional equals false only when a verdict was given and was false, so one "no" ends the
  // pairing even before the other side answers. The false tag lets the phone check that the answer
  // came from this host.
  if (macSaid_ == false || phoneSaid_ == false) {
    Bytes tag = confirmation::tag(*pendingResult_, confirmation::macSide, false);
    phase_ = Phase::closed;
    pendingResult_.reset();
    pairing_.reset();
    return {send(Wire::PairConfirmed{false, std::move(tag)}), Output{Output::PairingFailed{}},
            close(kCodesDidntMatch)};
  }
  // With no "no" given, a missing verdict means waiting. For example, macSaid_ true and phoneSaid_
  // unset returns nothing until the phone answers.
  if (!macSaid_ || !phoneSaid_) return {};

  // State is cleared before the store checks, so every return below leaves the session closed with
  // no pairing held.
  PairingResult result = std::move(*pendingResult_);
  phase_ = Phase::closed;
  pendingResult_.reset();
  pairing_.reset();

  // A store that rejects the device gets the already-paired text, but no PairingFailed tick.
  if (!trust().canAdd(phone->id, phone->key)) {
    return {send(Wire::Refused{std::string(alreadyPairedRefusal)}), close(kAlreadyPaired)};
  }
  Bytes tag = confirmation::tag(result, confirmation::macSide, true);
  // pairedAt comes from clock_(); the last field is left unset.
  PairedDevice device{phone->id, phone->name, phone->key, std::move(result.psk), clock_(),
                      std::nullopt};
  // With a live store only the owner stores the device, when it performs `paired`: two
  // writers of one store would race.
  if (!liveTrust_ && !ownTrust_.add(device)) {
    return {send(Wire::Refused{std::string(alreadyPairedRefusal)}), close(kAlreadyPaired)};
  }
  // Paired comes first in the list, before the confirming send and the close.
  return {Output{Output::Paired{std::move(device)}}, send(Wire::PairConfirmed{true, std::move(tag)}),
          close(kPaired)};
}

std::vector<Output> HostSession::onClientFinish(const Wire::ClientFinish& m) {
  // keys_ and hello_ exist only after an accepted hello; hostVerify then checks the phone's mac
  // against keys_.
  if (keys_ && hello_ && Handshake::hostVerify(*keys_, m.mac)) {
    // The phone builds its control pair with true as the first flag; the datagram makers below set
    // the second flag to true.
    opener_.emplace(*keys_, false, false);
    sealer_.emplace(*keys_, false, false);
    phase_ = Phase::authenticated;
    // deviceID_ is set only here and is kept for deviceID() callers.
    deviceID_ = hello_->id;
    return {Output{Output::Connected{hello_->id}}};
  }
  return fail(std::string(kBadProof), loginProofRefusal, false);
}

std::vector<Output> HostSession::onSealed(const Wire::Sealed& m) {
  // A Sealed message can only get here in authenticated, which is set together with opener_.
  if (!opener_) {
    phase_ = Phase::closed;
    return {close(kNoOpener)};
  }
  // The opener changes only when the payload authenticates, and then keeps that change even
  // if the records inside are bad: the counter was used.
  auto plaintext = opener_->open(m.payload);
  std::optional<std::vector<Envelope>> envelopes;
  // Both failures, an unauthenticated payload and bad records, close the session without any
  // refused text.
  if (plaintext) envelopes = decodePayload(std::move(plaintext).value());
  if (!envelopes) {
    phase_ = Phase::closed;
    return {close(kBadSealedFrame)};
  }
  std::vector<Output> out;
  // One sealed payload may carry several envelopes, and each becomes its own output, in order.
  out.reserve(envelopes->size());
  for (Envelope& e : *envelopes) out.push_back(Output{Output::Envelope{std::move(e)}});
  return out;
}

Result<Wire, SecureChannelError> HostSession::seal(const Envelope& envelope) {
  // These rejections don't touch the sealer, so the caller can skip this send and carry on.
  if (phase_ != Phase::authenticated || !sealer_) return Failure{SecureChannelError::badMessage};
  auto record = ControlCodec::encode(envelope);
  if (!record) return Failure{SecureChannelError::badMessage};
  // A sealer failure, such as running out, is passed through unchanged.
  auto payload = sealer_->seal(record.value());
  if (!payload) return Failure{payload.error()};
  return Wire{Wire::Sealed{std::move(payload).value()}};
}

std::optional<Sealer> HostSession::makeDatagramSealer(std::uint32_t stream) {
  if (phase_ != Phase::authenticated || !keys_) return std::nullopt;
  // insert reports false for a stream already in sealedStreams_. For example, a second request for
  // stream 3 gives nothing.
  if (!sealedStreams_.insert(stream).second) return std::nullopt;
  return Sealer(keys_->stream(stream), false, true);
}

std::optional<Opener> HostSession::makeDatagramOpener(std::uint32_t stream) const {
  if (phase_ != Phase::authenticated || !keys_) return std::nullopt;
  // Openers have no such limit; any number can be made for one stream.
  return Opener(keys_->stream(stream), false, true);
}

void HostSession::abort() {
  // hello_, deviceID_ and sealedStreams_ are kept, but the closed phase makes seal and both
  // datagram makers refuse.
  phase_ = Phase::closed;
  pendingResult_.reset();
  pairing_.reset();
  keys_.reset();
  opener_.reset();
  sealer_.reset();
}

// Writes only ownTrust_; when liveTrust_ is set, trust() won't see this.
void HostSession::revoke(const Uuid& deviceID) { ownTrust_.revoke(deviceID, clock_()); }

void HostSession::setKillSwitch(bool on) { ownTrust_.setKillSwitch(on); }

}  // namespace lumenbrook
