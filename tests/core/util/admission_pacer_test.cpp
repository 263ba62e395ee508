// Fair admission pacing on made-up instants: per-host buckets, the strangers' shared bucket,
// the hosts of recent logins, and the bounds of both tables.

#include "core/util/admission_pacer.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;
using Verdict = AdmissionPacer::Verdict;

const AdmissionPacer::Clock::time_point t0{};

TEST(AdmissionPacer, PacesEachHostAndTheStrangersTogetherButNotTheHostOfARecentLogin) {
  AdmissionPacer pacer({.hostBurst = 2,
                        .hostInterval = 1s,
                        .globalBurst = 3,
                        .globalInterval = 1h,
                        .knownFor = 10min});
  pacer.loggedIn("phone", t0);
  struct Step {
    std::chrono::seconds at;
    std::string host;
    Verdict verdict;
  };
  const Step steps[] = {
      {0s, "a", Verdict::admitted},     {0s, "a", Verdict::admitted},
      {0s, "a", Verdict::hostBusy},     // a's own bucket is empty
      {0s, "b", Verdict::admitted},     // the last global token
      {0s, "c", Verdict::everyoneBusy},  // a new stranger meets the empty global bucket
      {0s, "phone", Verdict::admitted}, {0s, "phone", Verdict::admitted},
      {0s, "phone", Verdict::hostBusy},  // a known host still has its own bucket
      {1s, "a", Verdict::everyoneBusy},  // a's bucket refilled; the global one did not
      {1s, "phone", Verdict::admitted},
      {600s, "phone", Verdict::everyoneBusy},  // the login is forgotten: a stranger again
  };
  for (const Step& step : steps) {
    EXPECT_EQ(pacer.admit(step.host, t0 + step.at), step.verdict)
        << step.host << " at " << step.at.count() << " s";
  }
}

TEST(AdmissionPacer, RemembersTheHostsOfTheLatestLoginsOnly) {
  AdmissionPacer pacer({.globalBurst = 1, .globalInterval = 1h, .maxKnownHosts = 2});
  pacer.loggedIn("a", t0);
  pacer.loggedIn("b", t0 + 1s);
  pacer.loggedIn("a", t0 + 2s);  // a again: now b's login is the oldest
  pacer.loggedIn("c", t0 + 3s);
  EXPECT_TRUE(pacer.known("a", t0 + 3s));
  EXPECT_FALSE(pacer.known("b", t0 + 3s));
  EXPECT_TRUE(pacer.known("c", t0 + 3s));
  EXPECT_EQ(pacer.hostCount(), 2u);
}

// A full table drops the buckets that refilled, and turns new hosts away while none has.
TEST(AdmissionPacer, TheTableStaysBoundedAndMakesRoomOnlyFromRefilledBuckets) {
  AdmissionPacer pacer({.hostBurst = 2,
                        .hostInterval = 1s,
                        .globalBurst = 1'000'000,
                        .globalInterval = 1ns,
                        .maxHosts = 4});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pacer.admit("h" + std::to_string(i), t0), Verdict::admitted) << i;
  }
  for (int i = 4; i < 10'000; ++i) {
    ASSERT_EQ(pacer.admit("h" + std::to_string(i), t0), Verdict::everyoneBusy) << i;
  }
  EXPECT_EQ(pacer.hostCount(), 4u);
  // Hosts already in the table still get their own tokens.
  EXPECT_EQ(pacer.admit("h0", t0), Verdict::admitted);

  // h1..h3 refill after one interval, h0 (two taken) only after two.
  EXPECT_EQ(pacer.admit("new", t0 + 1s), Verdict::admitted);
  EXPECT_EQ(pacer.hostCount(), 2u);
  EXPECT_EQ(pacer.admit("h0", t0 + 1s), Verdict::admitted);  // kept, with its one token
  EXPECT_EQ(pacer.admit("h0", t0 + 1s), Verdict::hostBusy);
}

}  // namespace
}  // namespace lumenbrook
