/*
 * Decides whether a new connection is let in, holding one token bucket per host. A host in
 * strangers_ needs a token from its own bucket and from the shared global_ one, while a host in
 * known_ needs one only from its own. loggedIn moves a host's bucket from strangers_ to known_.
 * admit and loggedIn first forget logins knownFor old, so that such a host returns as a stranger
 * with a new full bucket.
 */
#include "core/util/admission_pacer.h"

#include <algorithm>
#include <iterator>

namespace lumenbrook {
namespace {

// Meets TokenBucket's REQUIRES: a burst of 0 becomes 1, and a zero or negative interval becomes
// one clock tick. maxHosts, maxKnownHosts and knownFor pass unchanged.
AdmissionPacer::Limits sane(AdmissionPacer::Limits limits) {
  const AdmissionPacer::Clock::duration tick(1);
  limits.hostBurst = std::max<std::size_t>(limits.hostBurst, 1);
  limits.globalBurst = std::max<std::size_t>(limits.globalBurst, 1);
  limits.hostInterval = std::max(limits.hostInterval, tick);
  limits.globalInterval = std::max(limits.globalInterval, tick);
  return limits;
}

}  // namespace

// global_ reads limits_, which is declared first and so is already clamped.
AdmissionPacer::AdmissionPacer(const Limits& limits)
    : limits_(sane(limits)), global_(limits_.globalBurst, limits_.globalInterval) {}

AdmissionPacer::Verdict AdmissionPacer::admit(const std::string& host, Clock::time_point now) {
  forgetStaleLogins(now);
  if (auto it = known_.find(host); it != known_.end()) {
    return it->second.bucket.take(now) ? Verdict::admitted : Verdict::hostBusy;
  }
  auto it = strangers_.find(host);
  // Both buckets are only checked before either takes, so a refused connection costs no token.
  if (it != strangers_.end() && !it->second.ready(now)) return Verdict::hostBusy;
  // Checked before a bucket is made, so that a flood the global bucket turns away does not
  // churn the table.
  if (!global_.ready(now)) return Verdict::everyoneBusy;
  if (it == strangers_.end()) {
    // With maxHosts 0, every new stranger is refused.
    if (strangers_.size() >= limits_.maxHosts) {
      for (auto s = strangers_.begin(); s != strangers_.end();) {
        s = s->second.full(now) ? strangers_.erase(s) : std::next(s);
      }
      if (strangers_.size() >= limits_.maxHosts) return Verdict::everyoneBusy;
    }
    it = strangers_.emplace(host, newBucket()).first;
  }
  it->second.take(now);
  global_.take(now);
  return Verdict::admitted;
}

void AdmissionPacer::loggedIn(const std::string& host, Clock::time_point now) {
  forgetStaleLogins(now);
  if (auto it = known_.find(host); it != known_.end()) {
    it->second.lastLogin = now;
    return;
  }
  if (limits_.maxKnownHosts == 0) return;
  // The host keeps the bucket it had as a stranger: logging in is no reason for a new burst.
  TokenBucket bucket = newBucket();
  if (auto it = strangers_.find(host); it != strangers_.end()) {
    bucket = it->second;
    strangers_.erase(it);
  }
  if (known_.size() >= limits_.maxKnownHosts) {
    // Evicts the earliest lastLogin; on a tie, the host first in map order goes.
    known_.erase(std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
      return a.second.lastLogin < b.second.lastLogin;
    }));
  }
  known_.emplace(host, Known{now, bucket});
}

bool AdmissionPacer::known(const std::string& host, Clock::time_point now) const {
  auto it = known_.find(host);
  return it != known_.end() && now - it->second.lastLogin < limits_.knownFor;
}

void AdmissionPacer::forgetStaleLogins(Clock::time_point now) {
  std::erase_if(known_, [&](const auto& entry) {
    return now - entry.second.lastLogin >= limits_.knownFor;
  });
}

}  // namespace lumenbrook
