// HostSession::receive, confirmPairing, seal and makeDatagramSealer driven by one phone
// connection: an honest PhoneSession whose messages the input delivers, changes, drops or
// mixes with arbitrary frames. The honest phone makes the login and pairing paths reachable;
// the fuzzer cannot forge their MACs and signatures.
//
// Input: a mode byte, then records of a tag byte (tag % 11) and what that record needs:
//   0  deliver the phone's oldest unsent message
//   1  the same with one byte of its frame changed: position (2 bytes), xor (1 byte)
//   2  drop the phone's oldest unsent message
//   3  deliver an arbitrary frame: body length (1 byte), body
//   4  deliver the host's oldest unsent message to the phone
//   5  the Mac user's verdict (low bit of the next byte)
//   6  the phone user's verdict (low bit of the next byte)
//   7  the phone seals the envelopes decoded from: length (1 byte), control records
//   8  the host seals a ping: id (4 bytes)
//   9  abort()
//   10 a datagram sealer for stream <next byte>, asked twice
// Mode bits: 0 the session reads a live store (else its own); 1 pairing is open; 2 the phone
// logs in (else it pairs); 3 the phone is a stranger to the store; 4 the paired phone is
// revoked; 5 the kill switch is on; 6 the phone scanned a code with another secret.
//
// Checks: a closed session answers nothing; a Close is the last output and the session is
// closed exactly when one was given; refusals are texts of `refusals`; phases move only along
// the documented arrows; login only for the paired, trusted phone with its key, once; envelopes
// only while logged in, and the phone's sealed envelopes arrive as sealed while nothing was
// tampered with; a pairing only for a new phone through an open window after the Mac user's
// yes, reported with the fixed clock's date, and never written to a live store; sealing and
// datagram sealers only while logged in, one sealer per stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/messages/control_codec.h"
#include "core/messages/wire_codec.h"
#include "core/security/device_identity.h"
#include "core/security/qr_payload.h"
#include "core/security/trust_store.h"
#include "core/session/host_session.h"
#include "core/session/phone_session.h"
#include "fuzz/fuzz_support.h"

using namespace lumenbrook;

namespace {

using Phase = HostSession::Phase;
using HostOut = HostSession::Output;

constexpr Date kNow{700000123.25};
constexpr std::string_view kSecret = "00112233445566778899aabbccddeeff";
constexpr std::string_view kOtherSecret = "ffeeddccbbaa99887766554433221100";

DeviceIdentity identity(std::uint8_t seed, std::string_view id, std::string name) {
  return DeviceIdentity(*Uuid::parse(id), std::move(name),
                        *crypto::Ed25519PrivateKey::fromRaw(Bytes(32, seed)));
}
const DeviceIdentity kMac = identity(0x65, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "Studio");
const DeviceIdentity kPaired = identity(0x01, "3F2504E0-4F89-41D3-9A0C-0305E82C3301", "Ana");
const DeviceIdentity kStranger = identity(0x02, "0F0F0F0F-1111-4222-8333-444455556666", "Bo");
const Bytes kPsk(32, 0x5A);
const Bytes kStrangerPsk(32, 0x66);

Bytes raw(const crypto::PublicKey& key) { return Bytes(key.begin(), key.end()); }

// The one message a frame holds, if it holds exactly one.
std::optional<Wire> unframeOne(Bytes frame) {
  auto messages = WireCodec::unframe(frame, 1);
  if (!messages.ok() || messages->size() != 1 || !frame.empty()) return std::nullopt;
  return std::move(messages->front());
}

bool allowedStep(Phase from, Phase to) {
  if (from == to || to == Phase::closed) return from != Phase::closed || to == Phase::closed;
  switch (from) {
    case Phase::fresh:
      return to == Phase::pairCommitted || to == Phase::handshaking;
    case Phase::pairCommitted:
      return to == Phase::pairRevealed;
    case Phase::pairRevealed:
      return to == Phase::pairAwaitingPerson;
    case Phase::handshaking:
      return to == Phase::authenticated;
    default:
      return false;
  }
}

// A message from the phone, with the envelopes it seals when it is sealed traffic.
struct FromPhone {
  Wire message;
  std::optional<std::vector<Envelope>> sealed;
};

struct Run {
  std::uint8_t mode;
  TrustStore live;
  std::optional<HostSession> host;
  PhoneSession phone;
  std::deque<FromPhone> toHost;
  std::deque<Wire> toPhone;
  bool connected = false;
  // Whether the Mac user said yes while the session awaited it.
  bool macApproved = false;
  // Whether every sealed message of the phone so far reached the host unchanged and in order.
  bool sealedIntact = true;

  bool liveTrust() const { return mode & 1; }
  bool pairingOpen() const { return mode & 2; }
  bool logsIn() const { return mode & 4; }
  bool stranger() const { return mode & 8; }
  bool revoked() const { return mode & 16; }
  bool switchedOff() const { return mode & 32; }
  bool otherSecret() const { return mode & 64; }
  const DeviceIdentity& phoneIdentity() const { return stranger() ? kStranger : kPaired; }

  explicit Run(std::uint8_t m) : mode(m), phone(m & 8 ? kStranger : kPaired) {
    TrustStore store;
    store.add(PairedDevice{kPaired.id(), kPaired.name(), raw(kPaired.publicKey()), Bytes(kPsk),
                           Date{650000000}, std::nullopt});
    if (revoked()) store.revoke(kPaired.id(), Date{660000000});
    store.setKillSwitch(switchedOff());
    std::optional<std::string> secret;
    if (pairingOpen()) secret = std::string(kSecret);
    if (liveTrust()) {
      live = std::move(store);
      host.emplace(HostSession::withLiveTrust(
          kMac, [this] { return &live; }, [secret] { return secret; }, [] { return kNow; }));
    } else {
      host.emplace(HostSession::withTrust(kMac, std::move(store), secret, [] { return kNow; }));
    }
    if (logsIn()) {
      fromPhone(phone.connect(stranger() ? kStrangerPsk : kPsk));
    } else {
      const QRPayload qr{"studio.local", 51000, kMac.fingerprint(),
                         std::string(otherSecret() ? kOtherSecret : kSecret)};
      fromPhone(phone.startPairing(qr));
    }
  }

  void fromPhone(std::vector<PhoneSession::Output> outs) {
    for (auto& o : outs) {
      if (auto* s = std::get_if<PhoneSession::Output::Send>(&o.value)) {
        toHost.push_back({std::move(s->message), std::nullopt});
      }
    }
  }

  // Checks one call's outputs against the session's promises and queues what it sends.
  void checkHost(Phase before, std::vector<HostOut> outs,
                 const std::optional<std::vector<Envelope>>& sealed = std::nullopt) {
    const HostSession& h = *host;
    const Phase after = h.phase();
    if (before == Phase::closed) LB_FUZZ_CHECK(outs.empty() && after == Phase::closed);
    LB_FUZZ_CHECK(allowedStep(before, after));

    const bool trusted = !switchedOff() && !revoked() && !stranger();
    bool closeSeen = false;
    std::vector<Envelope> envelopes;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      HostOut::Value& v = outs[i].value;
      LB_FUZZ_CHECK(!closeSeen);
      if (std::holds_alternative<HostOut::Close>(v)) {
        closeSeen = true;
      } else if (auto* send = std::get_if<HostOut::Send>(&v)) {
        if (auto* refused = std::get_if<Wire::Refused>(&send->message.value)) {
          LB_FUZZ_CHECK(std::find(HostSession::refusals.begin(), HostSession::refusals.end(),
                                  refused->reason) != HostSession::refusals.end());
        }
        toPhone.push_back(std::move(send->message));
      } else if (std::holds_alternative<HostOut::Connected>(v)) {
        LB_FUZZ_CHECK(logsIn() && trusted && !connected);
        LB_FUZZ_CHECK(after == Phase::authenticated && h.deviceID() == kPaired.id());
        LB_FUZZ_CHECK(std::get<HostOut::Connected>(v).deviceID == kPaired.id());
        connected = true;
      } else if (auto* e = std::get_if<HostOut::Envelope>(&v)) {
        LB_FUZZ_CHECK(before == Phase::authenticated && after == Phase::authenticated);
        envelopes.push_back(e->envelope);
      } else if (auto* shown = std::get_if<HostOut::ShowPairingCode>(&v)) {
        LB_FUZZ_CHECK(after == Phase::pairAwaitingPerson && shown->code.size() == 6);
        LB_FUZZ_CHECK(shown->phoneName == phoneIdentity().name());
      } else if (auto* paired = std::get_if<HostOut::Paired>(&v)) {
        LB_FUZZ_CHECK(!logsIn() && pairingOpen() && stranger() && !switchedOff() && !otherSecret());
        const PairedDevice& d = paired->device;
        LB_FUZZ_CHECK(d.id == kStranger.id() && d.name == kStranger.name());
        LB_FUZZ_CHECK(d.identityKey == raw(kStranger.publicKey()) && d.psk.size() == 32);
        LB_FUZZ_CHECK(d.pairedAt == kNow && !d.revokedAt);
        // The owner stores it; only the session's own store is its to change.
        if (liveTrust()) {
          LB_FUZZ_CHECK(!live.devices().contains(d.id) && h.ownTrust().devices().empty());
        } else {
          LB_FUZZ_CHECK(h.ownTrust().devices().contains(d.id) &&
                        h.ownTrust().devices().at(d.id) == d);
        }
        // Only after the Mac user's yes, and followed by the confirmation and the close.
        LB_FUZZ_CHECK(macApproved && outs.size() == i + 3);
        const auto* confirm = std::get_if<HostOut::Send>(&outs[i + 1].value);
        LB_FUZZ_CHECK(confirm &&
                      std::holds_alternative<Wire::PairConfirmed>(confirm->message.value) &&
                      std::get<Wire::PairConfirmed>(confirm->message.value).ok);
      }
    }
    LB_FUZZ_CHECK((after == Phase::closed) == (before == Phase::closed || closeSeen));
    if (sealed && sealedIntact && before == Phase::authenticated) {
      LB_FUZZ_CHECK(after == Phase::authenticated && envelopes == *sealed);
    }
    if (h.authenticated()) LB_FUZZ_CHECK(connected);
  }

  void deliver(const Wire& message, const std::optional<std::vector<Envelope>>& sealed = {}) {
    const Phase before = host->phase();
    checkHost(before, host->receive(message), sealed);
  }

  void step(fuzz::Input& in) {
    switch (in.byte() % 11) {
      case 0:
        if (toHost.empty()) return;
        deliver(toHost.front().message, toHost.front().sealed);
        toHost.pop_front();
        return;
      case 1: {
        const std::size_t at = in.u16();
        const std::uint8_t flip = in.byte() | 1;
        if (toHost.empty()) return;
        FromPhone next = std::move(toHost.front());
        toHost.pop_front();
        if (next.sealed) sealedIntact = false;
        auto frame = WireCodec::frame(next.message);
        if (!frame.ok()) return;
        Bytes bytes = std::move(frame).value();
        bytes[at % bytes.size()] ^= flip;
        if (auto changed = unframeOne(std::move(bytes))) deliver(*changed);
        return;
      }
      case 2:
        if (toHost.empty()) return;
        if (toHost.front().sealed) sealedIntact = false;
        toHost.pop_front();
        return;
      case 3: {
        const ByteView body = in.take(in.byte());
        Bytes frame(4);
        storeU32BE(frame.data(), static_cast<std::uint32_t>(body.size()));
        append(frame, body);
        if (auto message = unframeOne(std::move(frame))) deliver(*message);
        return;
      }
      case 4:
        if (toPhone.empty()) return;
        fromPhone(phone.receive(toPhone.front()));
        toPhone.pop_front();
        return;
      case 5: {
        const Phase before = host->phase();
        const bool ok = in.byte() & 1;
        if (before == Phase::pairAwaitingPerson && ok) macApproved = true;
        checkHost(before, host->confirmPairing(ok));
        return;
      }
      case 6:
        fromPhone(phone.confirmOnPhone(in.byte() & 1));
        return;
      case 7: {
        const ByteView records = in.take(in.byte());
        Bytes buffer(records.begin(), records.end());
        auto envelopes = ControlCodec::decode(buffer);
        if (!envelopes.ok()) return;
        for (const Envelope& e : *envelopes) {
          auto sealed = phone.seal(e);
          if (sealed.ok()) toHost.push_back({std::move(sealed).value(), std::vector<Envelope>{e}});
        }
        return;
      }
      case 8: {
        const Envelope ping{ControlMessage{ControlMessage::Ping{in.u32(), 1}}};
        auto sealed = host->seal(ping);
        LB_FUZZ_CHECK(sealed.ok() == host->authenticated());
        if (sealed.ok()) toPhone.push_back(std::move(sealed).value());
        return;
      }
      case 9:
        host->abort();
        LB_FUZZ_CHECK(host->isClosed());
        return;
      case 10: {
        const std::uint32_t stream = in.byte();
        auto first = host->makeDatagramSealer(stream);
        auto again = host->makeDatagramSealer(stream);
        LB_FUZZ_CHECK(!again);
        if (!host->authenticated()) LB_FUZZ_CHECK(!first && !host->makeDatagramOpener(stream));
        return;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Run run(in.byte());
  while (!in.empty()) run.step(in);
  return 0;
}
