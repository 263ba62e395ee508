#pragma once
// Paces new connections fairly: every host has a token bucket of its own, and hosts that are
// strangers also share one global bucket, so that a flood from many addresses cannot crowd out
// a phone that logged in from its host recently. The owner names hosts (whatever key it counts
// them by) and passes the time in; nothing here reads a clock.
//
// Memory is bounded whatever arrives: at most `maxHosts` stranger buckets and `maxKnownHosts`
// known ones. A full table first drops the buckets that are full again (they remember nothing
// a new bucket would not); when none is, new strangers are turned away until one is.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "core/util/token_bucket.h"

namespace lumenbrook {

class AdmissionPacer {
 public:
  using Clock = TokenBucket::Clock;

  struct Limits {
    std::size_t hostBurst = 1;  // per host: at once, then one per hostInterval
    Clock::duration hostInterval = std::chrono::seconds(1);
    std::size_t globalBurst = 1;  // all strangers together: at once, then one per globalInterval
    Clock::duration globalInterval = std::chrono::seconds(1);
    std::size_t maxHosts = 256;      // stranger buckets held at most
    std::size_t maxKnownHosts = 16;  // hosts of recent logins remembered at most
    Clock::duration knownFor = std::chrono::hours(1);  // after a host's last login
  };

  enum class Verdict {
    admitted,
    hostBusy,      // this host's own bucket is empty
    everyoneBusy,  // the global bucket is empty, or the table is full of busy hosts
  };

  // Bursts below 1 count as 1, intervals below one tick as one tick.
  explicit AdmissionPacer(const Limits& limits);

  // One new connection from `host` at `now`. REQUIRES (every call): `now` never goes back.
  Verdict admit(const std::string& host, Clock::time_point now);
  // A phone logged in from `host` at `now`: for `knownFor` from now its connections need no
  // global token. The oldest known host makes room when there are too many.
  void loggedIn(const std::string& host, Clock::time_point now);

  // Buckets held, strangers' and known hosts'.
  std::size_t hostCount() const { return strangers_.size() + known_.size(); }
  // Whether `host` counts as known at `now`.
  bool known(const std::string& host, Clock::time_point now) const;

 private:
  struct Known {
    Clock::time_point lastLogin;
    TokenBucket bucket;
  };

  TokenBucket newBucket() const { return TokenBucket(limits_.hostBurst, limits_.hostInterval); }
  void forgetStaleLogins(Clock::time_point now);

  Limits limits_;
  TokenBucket global_;
  std::map<std::string, TokenBucket> strangers_;
  std::map<std::string, Known> known_;
};

}  // namespace lumenbrook
