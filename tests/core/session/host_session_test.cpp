/*
 * Tests the host's session state machine through pairing, login, sealed traffic and messages that
 * arrive in the wrong phase. Some fixtures play the phone from the pairing and handshake
 * primitives (AtCode, Hello, LoggedIn), so each value the host sends can be checked against what
 * the phone side computed. Others drive a real PhoneSession through a Pump (HostAt and the
 * tampering test). Each receive or confirm call returns the whole list of outputs, and tests
 * compare that full list, so the order of sends, pairing results and closes is checked too. Once
 * closed, the host returns no outputs.
 */
#include "core/session/host_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "session_fixtures.h"

namespace lumenbrook {
namespace {

using namespace fixtures;
using Out = HostSession::Output;
using Outs = std::vector<Out>;
using Phase = HostSession::Phase;

// The name the host is expected to report for the phone, both in the code prompt and in the stored
// device record.
const std::string kPhoneName = "Zo\xC3\xAB's phone";

// Helpers that build the expected host outputs, so each test can state its result as a literal
// list.
Out sendOut(Wire::Value w) { return Out{Out::Send{Wire{std::move(w)}}}; }
Out closeOut(std::string reason) { return Out{Out::Close{std::move(reason)}}; }
Out refusedOut(std::string_view text) { return sendOut(Wire::Refused{std::string(text)}); }
// Emitted when a pairing attempt counts as failed; some cases below close without it, so its
// presence is checked.
const Out kFailedPairing{Out::PairingFailed{}};

template <class M>
M sentMessage(const Outs& outs) {
  // Accepts only a list holding exactly one Send of type M. Anything else records a non-fatal
  // failure and returns a default M, so the test keeps running and later checks fail on the empty
  // fields.
  auto* s = outs.size() == 1 ? std::get_if<Out::Send>(&outs[0].value) : nullptr;
  auto* m = s ? std::get_if<M>(&s->message.value) : nullptr;
  if (!m) {
    ADD_FAILURE() << "expected to send one message, got " << ::testing::PrintToString(outs);
    return M{};
  }
  return *m;
}

// A host brought to the code comparison by a phone scripted from the pairing primitives, so
// every value the host must produce can be checked against what the phone computed.
struct AtCode {
  HostSession host = fixtures::host();
  PhonePairing phone{phoneIdentity(), scanned()};
  PairingResult result;

  // Runs the exchange in order: PairStart draws PairMacCommit, the phone checks the commit and
  // reveals, the host answers PairMacReveal, and the phone's proof makes the host show the code
  // and send PairCodeShown. Each host reply feeds the next phone step, so a failure early on
  // leaves result default-constructed.
  AtCode() {
    const DeviceIdentity p = phoneIdentity();
    auto commit = sentMessage<Wire::PairMacCommit>(host.receive(Wire{Wire::PairStart{
        p.id(), p.name(), raw(p.publicKey()), phone.commitment(), phone.startTag()}}));
    EXPECT_TRUE(phone.receive(commit.identityKey, commit.hostName, commit.commitment));
    auto reveal = phone.reveal();
    auto macReveal = sentMessage<Wire::PairMacReveal>(
        host.receive(Wire{Wire::PairReveal{reveal.publicKey, reveal.nonce}}));
    auto finish =
        phone.finish(macReveal.publicKey, macReveal.nonce, macReveal.signature, macReveal.tag);
    EXPECT_TRUE(finish);
    // Without a finish result there is no proof to send, so the constructor stops here and result
    // stays empty.
    if (!finish) return;
    result = finish->result;
    EXPECT_EQ(
        host.receive(Wire{Wire::PairPhoneProof{finish->sigP, finish->tagP}}),
        (Outs{Out{Out::ShowPairingCode{result.code, kPhoneName}}, sendOut(Wire::PairCodeShown{})}));
  }
  // Sends the verdict as a genuine phone would: tagged under the "phone" label over this pairing's
  // result, with the verdict itself included.
  Outs phoneSays(bool ok) {
    return host.receive(Wire{Wire::PairPhoneConfirmed{ok, verdictTag(result, "phone", ok)}});
  }
};

TEST(HostSession, PairingMessagesCarryTheMacsValues) {
  HostSession host = fixtures::host();
  EXPECT_EQ(host.phase(), Phase::fresh);
  const DeviceIdentity p = phoneIdentity();
  PhonePairing phone(p, scanned());
  Outs out = host.receive(Wire{
      Wire::PairStart{p.id(), p.name(), raw(p.publicKey()), phone.commitment(), phone.startTag()}});
  // The commitment is copied from the reply because the test cannot predict it; only its length is
  // checked.
  const auto commit = sentMessage<Wire::PairMacCommit>(out);
  EXPECT_EQ(out, Outs{sendOut(Wire::PairMacCommit{raw(macIdentity().publicKey()), "Studio-Mac",
                                                  commit.commitment})});
  EXPECT_EQ(commit.commitment.size(), 32u);
  EXPECT_EQ(host.phase(), Phase::pairCommitted);
  EXPECT_TRUE(host.pairingActive());
  // The host does not wait for a person until the code has been shown, which happens only after
  // the phone's proof.
  EXPECT_FALSE(host.awaitingPerson());

  AtCode at;
  EXPECT_EQ(at.host.phase(), Phase::pairAwaitingPerson);
  EXPECT_TRUE(at.host.awaitingPerson());
  EXPECT_TRUE(at.host.pairingActive());
  // A full pairing yields a six-character comparison code.
  EXPECT_EQ(at.result.code.size(), 6u);
}

// Both sides must say yes before the pairing is stored, in either order. A no from either side
// ends it at once, and any verdict after that is ignored.
TEST(HostSession, VerdictsSettleThePairing) {
  enum class After { wait, paired, rejected, ignored };
  struct Case {
    const char* name;
    bool macFirst, macOk, phoneOk;
    After first, second;
  };
  // Each row names who speaks first, both verdicts, and what the host should output after the
  // first and after the second verdict.
  const Case cases[] = {
      {"Mac yes, then phone yes", true, true, true, After::wait, After::paired},
      {"phone yes, then Mac yes", false, true, true, After::wait, After::paired},
      {"Mac no ends it at once", true, false, true, After::rejected, After::ignored},
      {"phone no ends it at once", false, true, false, After::rejected, After::ignored},
      {"phone yes, then Mac no", false, false, true, After::wait, After::rejected},
      {"Mac yes, then phone no", true, true, false, After::wait, After::rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtCode at;
    const PairingResult& r = at.result;
    const DeviceIdentity p = phoneIdentity();
    // The record the host should store on success: phone id, the reported name, identity key, the
    // agreed psk and the fixed clock time.
    const PairedDevice device{p.id(), kPhoneName, raw(p.publicKey()), r.psk, kNow, std::nullopt};
    auto expected = [&](After a) -> Outs {
      switch (a) {
        // On success the Paired output comes before the Mac's signed yes, and the close reason
        // tells the phone to reconnect with the new key.
        case After::paired:
          return {Out{Out::Paired{device}},
                  sendOut(Wire::PairConfirmed{true, verdictTag(r, "mac", true)}),
                  closeOut("paired; phone reconnects with the new key")};
        case After::rejected:
          // On rejection the Mac's signed no goes out before the failure is counted and the
          // session closes.
          return {sendOut(Wire::PairConfirmed{false, verdictTag(r, "mac", false)}), kFailedPairing,
                  closeOut("codes didn't match")};
        // Covers both wait and ignored: neither produces any output.
        default:
          return {};
      }
    };
    auto mac = [&] { return at.host.confirmPairing(c.macOk); };
    auto phone = [&] { return at.phoneSays(c.phoneOk); };
    EXPECT_EQ(c.macFirst ? mac() : phone(), expected(c.first));
    // The session is closed only when the first verdict already settled the outcome.
    EXPECT_EQ(at.host.isClosed(), c.first != After::wait);
    EXPECT_EQ(c.macFirst ? phone() : mac(), expected(c.second));
    EXPECT_TRUE(at.host.isClosed());
    // Only a successful pairing writes the device into the host's own store; every rejection
    // leaves it empty.
    EXPECT_EQ(at.host.ownTrust(), c.second == After::paired ? storeWith(device) : TrustStore());
    // A Mac verdict after the session closed produces nothing.
    EXPECT_TRUE(at.host.confirmPairing(true).empty());
  }
}

// Any phone verdict whose tag does not match the exact expected one counts as a failed pairing,
// whatever the claimed verdict.
TEST(HostSession, BadPhoneConfirmationsCountAsFailedPairings) {
  const Outs bad = {kFailedPairing, closeOut("bad phone confirmation")};
  struct Case {
    const char* name;
    std::function<Bytes(const PairingResult&)> tag;
    bool ok;
  };
  const Case cases[] = {
      {"altered tag",
       [](const PairingResult& r) {
         auto t = verdictTag(r, "phone", true);
         t[0] ^= 1;
         return t;
       },
       true},
      {"verdict flipped", [](const PairingResult& r) { return verdictTag(r, "phone", true); },
       false},
      {"the Mac's own tag reflected",
       [](const PairingResult& r) { return verdictTag(r, "mac", true); }, true},
      {"truncated tag",
       [](const PairingResult& r) {
         auto t = verdictTag(r, "phone", true);
         t.pop_back();
         return t;
       },
       true},
      {"no tag", [](const PairingResult&) { return Bytes{}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtCode at;
    EXPECT_EQ(at.host.receive(Wire{Wire::PairPhoneConfirmed{c.ok, c.tag(at.result)}}), bad);
    EXPECT_TRUE(at.host.isClosed());
  }
  // A second verdict from the phone, even a valid one, is one too many.
  AtCode at;
  // The first valid yes draws no output because the Mac has not answered yet.
  EXPECT_TRUE(at.phoneSays(true).empty());
  EXPECT_EQ(at.phoneSays(true), bad);
  // The second verdict closed the session, so the Mac's answer is now ignored.
  EXPECT_TRUE(at.host.confirmPairing(true).empty());
}

// confirmPairing outside the comparison, and a second Mac answer during it, are both ignored.
TEST(HostSession, ConfirmPairingOutsideTheComparisonDoesNothing) {
  HostSession fresh = fixtures::host();
  // A fresh host has no comparison to answer, and its phase does not move.
  EXPECT_TRUE(fresh.confirmPairing(true).empty());
  EXPECT_EQ(fresh.phase(), Phase::fresh);
  AtCode twice;
  // The first yes waits for the phone. The second call, even with a different verdict, changes
  // nothing, and the host still waits for the phone's person.
  EXPECT_TRUE(twice.host.confirmPairing(true).empty());
  EXPECT_TRUE(twice.host.confirmPairing(false).empty());
  EXPECT_TRUE(twice.host.awaitingPerson());
}

// Tampering in transit during a pairing driven by a real phone session: the host's answer to
// the altered message, and what the phone shows.
TEST(HostSession, TamperedPairingMessages) {
  struct Case {
    const char* name;
    std::function<void(Wire&)> tamper;
    bool phoneConfirms;
    Outs reply;
    std::optional<std::string> phoneShows;
  };
  // Copied into a string so it compares with the message texts below.
  const std::string pairRefusal(HostSession::pairRefusal);
  const std::string proofText = "This phone couldn't prove it scanned this Mac's code";
  // Altering the start draws a refusal and a close but no PairingFailed, so it is not counted as a
  // failed pairing.
  const Outs startInvalid = {refusedOut(pairRefusal), closeOut("start tag invalid")};
  // Once the commitment exists, a reveal that does not match it is counted as a failed pairing.
  const Outs mismatch = {refusedOut("Pairing check failed"), kFailedPairing,
                         closeOut("commitment mismatch")};
  const Outs proofFailed = {refusedOut(proofText), kFailedPairing, closeOut("phone proof failed")};
  // A bad verdict is counted and closes the session without a Refused message, so the phone shows
  // no failure text.
  const Outs badConfirmation = {kFailedPairing, closeOut("bad phone confirmation")};
  const Case cases[] = {
      {"start tag altered", flip<Wire::PairStart>(&Wire::PairStart::tag), false, startInvalid,
       pairRefusal},
      {"start commitment altered", flip<Wire::PairStart>(&Wire::PairStart::commitment), false,
       startInvalid, pairRefusal},
      {"start name altered", edit<Wire::PairStart>([](auto& m) { m.name += "!"; }), false,
       startInvalid, pairRefusal},
      {"revealed nonce altered", flip<Wire::PairReveal>(&Wire::PairReveal::nonce), false, mismatch,
       "Pairing check failed"},
      {"revealed key altered", flip<Wire::PairReveal>(&Wire::PairReveal::publicKey), false,
       mismatch, "Pairing check failed"},
      {"revealed nonce cut short", edit<Wire::PairReveal>([](auto& m) { m.nonce.pop_back(); }),
       false, mismatch, "Pairing check failed"},
      {"phone signature altered", flip<Wire::PairPhoneProof>(&Wire::PairPhoneProof::signature),
       false, proofFailed, proofText},
      {"phone proof tag altered", flip<Wire::PairPhoneProof>(&Wire::PairPhoneProof::tag), false,
       proofFailed, proofText},
      {"phone verdict tag altered", flip<Wire::PairPhoneConfirmed>(&Wire::PairPhoneConfirmed::tag),
       true, badConfirmation, std::nullopt},
      {"phone verdict flipped", edit<Wire::PairPhoneConfirmed>([](auto& m) { m.ok = !m.ok; }), true,
       badConfirmation, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSession host = fixtures::host();
    PhoneSession phone(phoneIdentity());
    // The pump relays messages both ways and applies the case's edit to messages bound for the
    // host.
    Pump pump{host, phone};
    pump.tamperToHost = c.tamper;
    pump.fromPhone(phone.startPairing(scanned()));
    pump.run();
    // Only the verdict cases need the phone user's yes, because the phone sends its verdict only
    // after confirmOnPhone.
    if (c.phoneConfirms) {
      pump.fromPhone(phone.confirmOnPhone(true));
      pump.run();
    }
    ASSERT_FALSE(pump.hostReplies.empty());
    // Only the host's last reply matters here, which is the answer to the altered message.
    EXPECT_EQ(pump.hostReplies.back().second, c.reply);
    EXPECT_TRUE(host.isClosed());
    // The phone ends in Failed only when the host sent it a refusal; for verdict tampering the
    // host just closes.
    const bool phoneFailed =
        std::holds_alternative<PhoneSession::Output::Failed>(pump.phoneLog.back().value);
    EXPECT_EQ(phoneFailed, c.phoneShows.has_value()) << describe(pump.phoneLog.back());
    if (c.phoneShows) {
      EXPECT_EQ(describe(pump.phoneLog.back()), "failed: " + *c.phoneShows);
    }
  }
}

// --- login ------------------------------------------------------------------------------

const Bytes kPsk(32, 0x5a);

// A host that has seen the phone's clientHello; the test plays the phone with the handshake
// functions.
struct Hello {
  std::unique_ptr<HostSession> host;
  // A fresh nonce for each fixture, which the handle and later proofs are computed over.
  Bytes nonceP = Handshake::nonce();
  Outs reply;

  // Sends a ClientHello whose handle is derived from the psk, the phone's id and the nonce, and
  // keeps the host's reply for the test to inspect.
  explicit Hello(HostSession h, ByteView psk = kPsk)
      : host(std::make_unique<HostSession>(std::move(h))) {
    reply = host->receive(
        Wire{Wire::ClientHello{Handshake::handle(psk, phoneIdentity().id(), nonceP), nonceP}});
  }
};

struct LoggedIn : Hello {
  HandshakeKeys keys;
  std::optional<Sealer> phoneSealer;
  std::optional<Opener> phoneOpener;

  // The host's store holds the phone paired under kPsk, so the hello above draws a ServerHello.
  LoggedIn() : Hello(fixtures::host(storeWith(pairedPhone(kPsk)), std::nullopt)) {
    auto hello = sentMessage<Wire::ServerHello>(reply);
    // Checks the host's proof and derives the session keys plus the phone's own proof macP.
    auto finish =
        Handshake::phoneFinish(kPsk, phoneIdentity().id(), nonceP, hello.nonce, hello.mac);
    EXPECT_TRUE(finish);
    if (!finish) return;
    keys = finish->keys;
    // The phone's proof makes the host report Connected with the phone's id, and send nothing
    // else.
    EXPECT_EQ(host->receive(Wire{Wire::ClientFinish{finish->macP}}),
              Outs{Out{Out::Connected{phoneIdentity().id()}}});
    // The second argument true marks the phone's end for both. The sealer writes phone-to-host
    // frames and the opener reads the host's, on the control lane (third argument false).
    phoneSealer.emplace(keys, true, false);
    phoneOpener.emplace(keys, true, false);
  }
  Wire sealed(ByteView plaintext) {
    auto p = phoneSealer->seal(plaintext);
    EXPECT_TRUE(p);
    // If sealing fails, the failure is recorded and an empty payload is sent so the test still
    // proceeds.
    return Wire{Wire::Sealed{p ? p.value() : Bytes{}}};
  }
};

TEST(HostSession, LoginAnswersWithTheHostProofAndConnects) {
  Hello h(fixtures::host(storeWith(pairedPhone(kPsk)), std::nullopt));
  const auto hello = sentMessage<Wire::ServerHello>(h.reply);
  ASSERT_EQ(hello.nonce.size(), 32u);
  // The host's MAC must equal one computed independently from kPsk, the phone id and both nonces.
  EXPECT_EQ(h.reply,
            Outs{sendOut(Wire::ServerHello{
                hello.nonce,
                Handshake::hostReply(kPsk, phoneIdentity().id(), h.nonceP, hello.nonce).macH})});
  EXPECT_EQ(h.host->phase(), Phase::handshaking);
  // The device id stays unknown until the phone's proof is accepted.
  EXPECT_FALSE(h.host->deviceID());

  LoggedIn l;
  EXPECT_TRUE(l.host->authenticated());
  EXPECT_FALSE(l.host->pairingActive());
  EXPECT_EQ(l.host->deviceID(), phoneIdentity().id());
}

// Every trust failure draws the same refusal text and close reason. Malformed sizes close as a bad
// hello without any Refused message.
TEST(HostSession, LoginRefusals) {
  TrustStore revoked = storeWith(pairedPhone(kPsk, Date{1}));
  TrustStore switchedOff = storeWith(pairedPhone(kPsk));
  switchedOff.setKillSwitch(true);
  const Outs refused = {refusedOut(TrustStore::refusal), closeOut("refused")};
  const Outs badHello = {closeOut("bad hello")};
  struct Case {
    const char* name;
    TrustStore trust;
    Bytes psk;
    std::function<void(Wire::ClientHello&)> change;
    Outs reply;
  };
  const Case cases[] = {
      {"unknown handle", storeWith(pairedPhone(kPsk)), Bytes(32, 1), nullptr, refused},
      {"revoked phone", revoked, kPsk, nullptr, refused},
      {"switched off", switchedOff, kPsk, nullptr, refused},
      {"empty store", TrustStore(), kPsk, nullptr, refused},
      {"31-byte nonce", storeWith(pairedPhone(kPsk)), kPsk, [](auto& m) { m.nonce.pop_back(); },
       badHello},
      {"33-byte nonce", storeWith(pairedPhone(kPsk)), kPsk, [](auto& m) { m.nonce.push_back(0); },
       badHello},
      {"31-byte handle", storeWith(pairedPhone(kPsk)), kPsk, [](auto& m) { m.handle.pop_back(); },
       badHello},
      {"empty handle", storeWith(pairedPhone(kPsk)), kPsk, [](auto& m) { m.handle.clear(); },
       badHello},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSession host = fixtures::host(c.trust, std::nullopt);
    Bytes nonce = Handshake::nonce();
    Wire::ClientHello m{Handshake::handle(c.psk, phoneIdentity().id(), nonce), nonce};
    // The change is applied after the handle is computed, so the size cases fail on length alone.
    if (c.change) c.change(m);
    EXPECT_EQ(host.receive(Wire{m}), c.reply);
    EXPECT_TRUE(host.isClosed());
  }
}

TEST(HostSession, RevokeAndKillSwitchApplyToTheOwnStore) {
  HostSession revoking = fixtures::host(storeWith(pairedPhone(kPsk)), std::nullopt);
  // Revoking stamps the device with the current time; an id not in the store leaves it as it was.
  revoking.revoke(phoneIdentity().id());
  revoking.revoke(macIdentity().id());  // unknown: no effect
  EXPECT_EQ(revoking.ownTrust(), storeWith(pairedPhone(kPsk, kNow)));
  // A revoked phone is refused at its next hello.
  EXPECT_EQ(Hello(std::move(revoking)).reply,
            (Outs{refusedOut(TrustStore::refusal), closeOut("refused")}));

  HostSession off = fixtures::host(storeWith(pairedPhone(kPsk)), std::nullopt);
  // The kill switch is set on the session's own store and takes effect for the next hello.
  off.setKillSwitch(true);
  EXPECT_TRUE(off.trust().killSwitch());
  EXPECT_EQ(Hello(std::move(off)).reply,
            (Outs{refusedOut(TrustStore::refusal), closeOut("refused")}));
}

// With a trust provider, the host reads the store through the callback each time it decides,
// instead of keeping a copy.
TEST(HostSession, LiveTrustIsReadAtEachDecision) {
  TrustStore live;
  HostSession host = HostSession::withLiveTrust(
      macIdentity(), [&live] { return &live; }, [] { return std::nullopt; }, fixedNow);
  // The store is filled only after the host was built, yet the host sees it.
  live = storeWith(pairedPhone(kPsk));
  EXPECT_EQ(host.trust(), live);
  // Live trust is not copied into the host's own store, which stays empty.
  EXPECT_TRUE(host.ownTrust().devices().empty());
  Hello h(std::move(host));
  // Reaching handshaking shows the hello was checked against the store as it is now.
  EXPECT_EQ(h.host->phase(), Phase::handshaking);
}

TEST(HostSession, BadClientProofIsRefused) {
  // A flipped bit, a truncated MAC and an empty MAC must all be refused.
  for (auto change : std::vector<std::function<void(Bytes&)>>{[](Bytes& mac) { mac[5] ^= 1; },
                                                              [](Bytes& mac) { mac.pop_back(); },
                                                              [](Bytes& mac) { mac.clear(); }}) {
    Hello h(fixtures::host(storeWith(pairedPhone(kPsk)), std::nullopt));
    auto hello = sentMessage<Wire::ServerHello>(h.reply);
    auto finish =
        Handshake::phoneFinish(kPsk, phoneIdentity().id(), h.nonceP, hello.nonce, hello.mac);
    ASSERT_TRUE(finish);
    change(finish->macP);
    EXPECT_EQ(h.host->receive(Wire{Wire::ClientFinish{finish->macP}}),
              (Outs{refusedOut("Couldn't prove the pairing key"), closeOut("bad proof")}));
    // A failed proof must leave the session unauthenticated with no device id.
    EXPECT_FALSE(h.host->authenticated());
    EXPECT_FALSE(h.host->deviceID());
  }
}

// One sealed frame may carry several records; each becomes its own Envelope, in order.
TEST(HostSession, SealedPayloadsFromThePhone) {
  LoggedIn l;
  Bytes two = record(pointer(1.5));
  append(two, record(ping(4)));
  EXPECT_EQ(l.host->receive(l.sealed(two)),
            (Outs{Out{Out::Envelope{pointer(1.5)}}, Out{Out::Envelope{ping(4)}}}));
  // An empty frame yields nothing and does not end the session; the next frame's counter still
  // follows on.
  EXPECT_TRUE(l.host->receive(l.sealed({})).empty());
  EXPECT_TRUE(l.host->authenticated());
  EXPECT_EQ(l.host->receive(l.sealed(record(ping(5)))), Outs{Out{Out::Envelope{ping(5)}}});
}

TEST(HostSession, BadSealedFramesClose) {
  struct Case {
    const char* name;
    std::function<Wire(LoggedIn&)> make;
  };
  // Pulls the raw payload out of a sealed message so a case can alter its bytes.
  auto payloadOf = [](const Wire& w) { return std::get<Wire::Sealed>(w.value).payload; };
  const Case cases[] = {
      {"replayed",
       [](LoggedIn& l) {
         Wire w = l.sealed(record(ping(1)));
         // The first delivery is accepted; the same frame returned below is the replay.
         EXPECT_EQ(l.host->receive(w).size(), 1u);
         return w;
       }},
      {"older counter after a newer one",
       [](LoggedIn& l) {
         // Sealed first but delivered after counter 2, so its counter 1 is now behind the last
         // accepted one.
         Wire first = l.sealed(record(ping(1)));
         EXPECT_EQ(l.host->receive(l.sealed(record(ping(2)))).size(), 1u);
         return first;
       }},
      {"altered ciphertext",
       [payloadOf](LoggedIn& l) {
         Bytes p = payloadOf(l.sealed(record(ping(1))));
         // The payload starts with the 8-byte counter, so byte 10 lies past it.
         p[10] ^= 1;
         return Wire{Wire::Sealed{p}};
       }},
      {"altered counter",
       [payloadOf](LoggedIn& l) {
         Bytes p = payloadOf(l.sealed(record(ping(1))));
         // Byte 7 is the counter's low byte. For counter 1 it changes from 1 to 9, so the frame
         // claims counter 9.
         p[7] = 9;
         return Wire{Wire::Sealed{p}};
       }},
      {"shorter than a counter and tag",
       [](LoggedIn&) { return Wire{Wire::Sealed{Bytes(23, 0)}}; }},
      {"sealed by the host's direction",
       [](LoggedIn& l) {
         // Sealed at the host's own end, so it is in the host-to-phone direction the host never
         // opens.
         Sealer wrong(l.keys, false, false);
         return Wire{Wire::Sealed{wrong.seal(record(ping(1))).value()}};
       }},
      {"sealed on the datagram lane",
       [](LoggedIn& l) {
         // Sealed with the datagram-lane flag, which the control-lane opener must reject.
         Sealer wrong(l.keys, true, true);
         return Wire{Wire::Sealed{wrong.seal(record(ping(1))).value()}};
       }},
      {"not a record", [](LoggedIn& l) { return l.sealed(toBytes("hello")); }},
      {"zero-length record", [](LoggedIn& l) { return l.sealed(Bytes(4, 0)); }},
      {"record then a partial one",
       [](LoggedIn& l) {
         Bytes p = record(ping(1));
         Bytes second = record(ping(2));
         // A full record followed by a second one missing its last byte.
         append(p, ByteView(second).first(second.size() - 1));
         return l.sealed(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedIn l;
    Wire w = c.make(l);
    // Every case closes with the same reason and sends no refusal.
    EXPECT_EQ(l.host->receive(w), Outs{closeOut("bad sealed frame")});
    EXPECT_TRUE(l.host->isClosed());
    // Once closed, even a valid frame is ignored.
    EXPECT_TRUE(l.host->receive(l.sealed(record(ping(9)))).empty());
  }
}

// Sealing is allowed only while authenticated. An encoding failure must not use up a counter
// value.
TEST(HostSession, SealWorksOnlyWhileLoggedIn) {
  HostSession fresh = fixtures::host();
  EXPECT_EQ(fresh.seal(ping(1)).error(), SecureChannelError::badMessage);
  Hello handshaking(fixtures::host(storeWith(pairedPhone(kPsk)), std::nullopt));
  EXPECT_EQ(handshaking.host->seal(ping(1)).error(), SecureChannelError::badMessage);

  LoggedIn l;
  // An envelope that cannot be encoded fails and uses no counter.
  auto nan = l.host->seal(pointer(std::nan("")));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), SecureChannelError::badMessage);
  for (std::uint64_t counter : {1u, 2u}) {
    auto w = l.host->seal(ping(static_cast<std::uint32_t>(counter)));
    ASSERT_TRUE(w);
    const Bytes& payload = std::get<Wire::Sealed>(w->value).payload;
    // The payload begins with the counter in big-endian order.
    EXPECT_EQ(loadU64BE(payload.data()), counter);
    EXPECT_EQ(l.phoneOpener->open(payload).value(),
              record(ping(static_cast<std::uint32_t>(counter))));
  }
  // After abort, sealing fails again.
  l.host->abort();
  EXPECT_EQ(l.host->seal(ping(3)).error(), SecureChannelError::badMessage);
}

// Datagram sealers and openers come from per-stream keys and exist only while logged in.
TEST(HostSession, DatagramKeysOnlyWhileLoggedIn) {
  HostSession fresh = fixtures::host();
  EXPECT_FALSE(fresh.makeDatagramSealer(1));
  EXPECT_FALSE(fresh.makeDatagramOpener(1));

  LoggedIn l;
  auto sealer = l.host->makeDatagramSealer(3);
  auto opener = l.host->makeDatagramOpener(3);
  ASSERT_TRUE(sealer && opener);
  // The host's datagram sealer is on lane 1, and its opener accepts out-of-order datagrams.
  EXPECT_EQ(sealer->lane(), 1u);
  EXPECT_TRUE(opener->reorderable());
  const Bytes datagram = toBytes("fragment");
  // The phone side uses the same stream's keys with phone-end and datagram-lane flags set.
  Opener phoneSide(l.keys.stream(3), true, true);
  EXPECT_EQ(phoneSide.open(sealer->seal(datagram).value()).value(), datagram);
  Sealer phoneSealer(l.keys.stream(3), true, true);
  EXPECT_EQ(opener->open(phoneSealer.seal(datagram).value()).value(), datagram);
  // A second sealer for the same stream would repeat the first one's nonces.
  EXPECT_FALSE(l.host->makeDatagramSealer(3));
  EXPECT_TRUE(l.host->makeDatagramSealer(4));
  // A second opener for a stream is allowed, unlike a second sealer.
  EXPECT_TRUE(l.host->makeDatagramOpener(3));

  l.host->abort();
  EXPECT_FALSE(l.host->makeDatagramSealer(5));
  EXPECT_FALSE(l.host->makeDatagramOpener(5));
}

// abort closes at once with no outputs, and every later input is ignored.
TEST(HostSession, AbortEndsAtOnceWithoutOutputs) {
  AtCode at;
  at.host.abort();
  EXPECT_TRUE(at.host.isClosed());
  EXPECT_FALSE(at.host.pairingActive());
  EXPECT_TRUE(at.host.confirmPairing(true).empty());
  EXPECT_TRUE(at.phoneSays(true).empty());

  LoggedIn l;
  l.host->abort();
  // The device id from the login remains readable after abort.
  EXPECT_EQ(l.host->deviceID(), phoneIdentity().id());
  EXPECT_TRUE(l.host->receive(l.sealed(record(ping(1)))).empty());
}

// --- messages out of place ----------------------------------------------------------------

// A host brought to `phase` by a real phone session.
struct HostAt {
  HostSession host;
  PhoneSession phone{phoneIdentity()};
  Pump pump{host, phone};

  // The host knows the phone only for login phases; for pairing phases its store must not already
  // hold the phone.
  explicit HostAt(Phase phase)
      : host(phase == Phase::handshaking || phase == Phase::authenticated
                 ? fixtures::host(storeWith(pairedPhone(kPsk)))
                 : fixtures::host()) {
    if (phase == Phase::fresh) return;
    // Closed is reached by abort, without any exchange.
    if (phase == Phase::closed) {
      host.abort();
      return;
    }
    const bool login = phase == Phase::handshaking || phase == Phase::authenticated;
    pump.fromPhone(login ? phone.connect(kPsk) : phone.startPairing(scanned()));
    // The stop condition halts the pump as soon as the host reaches the target phase, instead of
    // running the exchange to its end.
    pump.run([&] { return host.phase() == phase; });
    EXPECT_EQ(host.phase(), phase);
  }
};

// In each phase, every kind of message that phase does not accept closes the session. Where a
// pairing attempt is under way and not yet waiting for a person, the failure is also counted.
TEST(HostSession, UnexpectedMessagesPerPhase) {
  struct Row {
    Phase phase;
    std::vector<std::string_view> accepted;
    bool counted;
  };
  const Row rows[] = {
      {Phase::fresh, {"pairStart", "clientHello"}, false},
      {Phase::pairCommitted, {"pairReveal"}, true},
      {Phase::pairRevealed, {"pairPhoneProof"}, true},
      {Phase::pairAwaitingPerson, {"pairPhoneConfirmed"}, false},
      {Phase::handshaking, {"clientFinish"}, false},
      {Phase::authenticated, {"sealed"}, false},
  };
  for (const Row& row : rows) {
    for (const Wire& w : everyKind()) {
      // Accepted kinds are skipped; the other tests cover them.
      if (std::ranges::find(row.accepted, w.kindName()) != row.accepted.end()) continue;
      SCOPED_TRACE(::testing::Message()
                   << "phase " << static_cast<int>(row.phase) << ", " << w.kindName());
      HostAt at(row.phase);
      Outs expected;
      if (row.counted) expected.push_back(kFailedPairing);
      expected.push_back(closeOut("unexpected message"));
      EXPECT_EQ(at.host.receive(w), expected);
      EXPECT_TRUE(at.host.isClosed());
    }
  }
}

// A closed host ignores every kind of message, whether it was closed by abort or by a failure.
TEST(HostSession, ClosedIgnoresEverything) {
  for (const Wire& w : everyKind()) {
    SCOPED_TRACE(w.kindName());
    HostAt aborted(Phase::closed);
    EXPECT_TRUE(aborted.host.receive(w).empty());
    // Closed by a failure rather than by abort().
    HostSession failed = fixtures::host();
    // A fresh host never expects PairCodeShown, so receiving one closes it with the
    // unexpected-message reason.
    EXPECT_EQ(failed.receive(Wire{Wire::PairCodeShown{}}), Outs{closeOut("unexpected message")});
    EXPECT_TRUE(failed.receive(w).empty());
  }
}

// The phone recognises refusals by exact text, so this wording must stay the same on both sides.
TEST(HostSession, RefusalTextsAreFixed) {
  EXPECT_EQ(HostSession::pairRefusal,
            "This Mac isn't expecting this phone. On the Mac, choose Pair a phone and scan the "
            "new code.");
}

}  // namespace
}  // namespace lumenbrook
