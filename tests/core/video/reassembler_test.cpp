/*
 * Feeds the Reassembler datagrams built from a FragmentHeader plus a payload that marks its frame
 * and index, then compares the returned events (delivered frames, NACKs, keyframe requests) and
 * its counters with expected values. frameOf builds the frame a set of datagrams should join into,
 * and whole sends every fragment of one frame in order. In these tests the first constructor
 * argument is the distance the comments call `window`, and with a second argument of 0 no NACK is
 * ever sent. The cases cover arrival order, waiting for a keyframe, giving frames up, NACK
 * scheduling, wraparound, table bounds and malformed headers.
 */
#include "core/video/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>

namespace lumenbrook {

// gtest finds these PrintTo overloads by argument-dependent lookup in the events' namespace, so
// failed comparisons show readable events instead of raw bytes.
void PrintTo(const Reassembler::Frame& f, std::ostream* os) {
  *os << "frame(" << f.frameID << (f.isKeyframe ? ", key" : "") << ", t " << f.captureTimeMicros << ", "
      << testing::PrintToString(f.data) << ")";
}
void PrintTo(const Reassembler::Nack& n, std::ostream* os) {
  *os << "nack(" << n.frameID << ", " << testing::PrintToString(n.missing) << ")";
}
void PrintTo(const Reassembler::RequestKeyframe& r, std::ostream* os) { *os << "requestKeyframe(" << r.afterFrame << ")"; }

namespace {

using Event = Reassembler::Event;
using Events = std::vector<Event>;
using Frame = Reassembler::Frame;
using Nack = Reassembler::Nack;
using RequestKeyframe = Reassembler::RequestKeyframe;

// The largest 32-bit id; tests starting at top - 1 cross the wrap from top to 0.
constexpr std::uint32_t top = 4294967295u;

// The payload of fragment `index` of frame `id`: recognisable, and different per fragment.
Bytes payloadOf(std::uint32_t id, std::uint16_t index) {
  // Bytes are the low and high byte of the id, the low byte of the index and a fixed trailer:
  // frame 10, fragment 2 gives {10, 0, 2, 0xAA}.
  return {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(index), 0xAA};
}

Bytes datagram(std::uint32_t id, std::uint16_t index, std::uint16_t count, bool key, std::uint64_t time = 0) {
  // The header goes first and the payload is appended after it, so the payload is exactly what the
  // reassembler joins.
  Bytes d = FragmentHeader{key, id, index, count, time}.encoded();
  append(d, payloadOf(id, index));
  return d;
}

Frame frameOf(std::uint32_t id, std::uint16_t count, bool key, std::uint64_t time = 0) {
  // The expected delivery: payloads concatenated in index order, with the keyframe flag and
  // capture time taken from the header.
  Frame f{id, key, time, {}};
  for (std::uint16_t i = 0; i < count; ++i) append(f.data, payloadOf(id, i));
  return f;
}

// Every fragment of a frame, in index order; the events of all of them.
Events whole(Reassembler& r, std::uint32_t id, bool key = false, std::uint16_t count = 1) {
  // Events from every receive call are kept in arrival order, so a frame completed by the last
  // fragment appears last.
  Events all;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto events = r.receive(datagram(id, i, count, key));
    all.insert(all.end(), events.begin(), events.end());
  }
  return all;
}

TEST(Reassembler, JoinsFragmentsInIndexOrderWhateverTheArrivalOrder) {
  Reassembler r(8, 3);
  // Fragments arrive 2, 1, 0; only the last one completes the frame, which carries capture time 55
  // from its headers.
  EXPECT_EQ(r.receive(datagram(0, 2, 3, true, 55)), Events{});
  EXPECT_EQ(r.receive(datagram(0, 1, 3, true, 55)), Events{});
  EXPECT_EQ(r.receive(datagram(0, 0, 3, true, 55)), Events{frameOf(0, 3, true, 55)});
  EXPECT_EQ(r.framesDelivered(), 1u);
  EXPECT_EQ(r.lastDelivered(), 0u);
  EXPECT_FALSE(r.waitingForKeyframe());
  EXPECT_EQ(r.partialCount() + r.readyCount(), 0u);
}

TEST(Reassembler, NothingIsDeliveredBeforeTheFirstKeyframe) {
  Reassembler r(8, 3);
  EXPECT_EQ(whole(r, 0), Events{});
  EXPECT_EQ(whole(r, 1), Events{});
  // Frames 0 and 1 were complete but could not be decoded; they are dropped when keyframe 2 is
  // delivered, hence framesLost 2.
  EXPECT_EQ(whole(r, 2, true, 2), Events{frameOf(2, 2, true)});
  EXPECT_EQ(r.framesLost(), 2u);
  EXPECT_EQ(whole(r, 3), Events{frameOf(3, 1, false)});
  EXPECT_EQ(r.framesDelivered(), 2u);
  EXPECT_EQ(r.readyCount(), 0u);
}

TEST(Reassembler, GivesUpAMissingFrameThenWaitsForAKeyframe) {
  // Window 5, no NACKs: frame 2 is given up once id 2 + 5 = 7 arrives.
  Reassembler r(5, 0);
  EXPECT_EQ(whole(r, 0, true), Events{frameOf(0, 1, true)});
  EXPECT_EQ(whole(r, 1), Events{frameOf(1, 1, false)});
  EXPECT_EQ(r.lastDelivered(), 1u);

  EXPECT_EQ(r.receive(datagram(2, 0, 2, false)), Events{});  // frame 2 stays incomplete
  for (std::uint32_t id = 3; id <= 6; ++id) EXPECT_EQ(whole(r, id), Events{}) << id;
  // Frame 2 + window arrives: 2 is given up and a keyframe asked for, once.
  EXPECT_EQ(whole(r, 7), Events{RequestKeyframe{2}});
  EXPECT_EQ(r.framesLost(), 1u);
  // lastDelivered moves onto the given-up frame, so later datagrams for id 2 count as old.
  EXPECT_EQ(r.lastDelivered(), 2u);
  EXPECT_TRUE(r.waitingForKeyframe());
  EXPECT_TRUE(r.isClosed(2));
  EXPECT_EQ(r.partialCount(), 0u);
  EXPECT_EQ(r.readyCount(), 5u);  // 3...7 wait, undecodable

  // No repeat until 30 ids after the request; complete frames fall out `window` behind.
  for (std::uint32_t id = 8; id <= 36; ++id) EXPECT_EQ(whole(r, id), Events{}) << id;
  // The repeat comes at 7 + 30 = 37 and names the newest id; with window 5 only 33...37 are still
  // held.
  EXPECT_EQ(whole(r, 37), Events{RequestKeyframe{37}});
  EXPECT_EQ(r.keyframeRequestedAt(), 37u);
  EXPECT_EQ(r.readyCount(), 5u);      // 33...37
  EXPECT_EQ(r.framesLost(), 1u + 30);  // 3...32 dropped unplayed

  // The keyframe is delivered; the frames before it are dropped.
  EXPECT_EQ(r.receive(datagram(38, 0, 2, true)), Events{});
  EXPECT_EQ(r.receive(datagram(38, 1, 2, true)), Events{frameOf(38, 2, true)});
  // The five held frames 33...37 are dropped unplayed when keyframe 38 is delivered.
  EXPECT_EQ(r.framesLost(), 1u + 30 + 5);
  EXPECT_EQ(r.readyCount(), 0u);
  EXPECT_FALSE(r.waitingForKeyframe());
  EXPECT_FALSE(r.keyframeRequested());
  EXPECT_FALSE(r.keyframeRequestedAt());
  EXPECT_EQ(r.framesDelivered(), 3u);
  EXPECT_EQ(whole(r, 39), Events{frameOf(39, 1, false)});
}

TEST(Reassembler, AGiveUpWithAKeyframeAlreadyCompleteResumesAtOnce) {
  // Window 3: frame 1 stays incomplete while keyframe 2 and frame 3 wait behind it.
  Reassembler r(3, 0);
  EXPECT_EQ(whole(r, 0, true), Events{frameOf(0, 1, true)});
  EXPECT_EQ(r.receive(datagram(1, 0, 2, false)), Events{});
  EXPECT_EQ(whole(r, 2, true), Events{});
  EXPECT_EQ(whole(r, 3), Events{});
  // Id 4 = 1 + 3 gives frame 1 up; in the same call the request is emitted and the waiting
  // keyframe releases 2, 3 and 4, clearing the request.
  EXPECT_EQ(whole(r, 4), (Events{RequestKeyframe{1}, frameOf(2, 1, true), frameOf(3, 1, false), frameOf(4, 1, false)}));
  EXPECT_EQ(r.framesLost(), 1u);
  EXPECT_FALSE(r.keyframeRequested());
  EXPECT_EQ(r.lastDelivered(), 4u);
}

TEST(Reassembler, NacksBackOffExponentiallyUpToMaxNacks) {
  // Window 10, second argument 3: three NACKs at most before the frame is given up.
  Reassembler r(10, 3);
  EXPECT_EQ(whole(r, 0, true), Events{frameOf(0, 1, true)});
  for (std::uint32_t id = 1; id <= 9; ++id) whole(r, id);
  EXPECT_EQ(r.lastDelivered(), 9u);

  // Only fragment 1 of 4 arrives, so fragments 0, 2 and 3 are missing.
  EXPECT_EQ(r.receive(datagram(10, 1, 4, false)), Events{});
  std::map<std::uint32_t, Events> nacksAt;
  for (std::uint32_t id = 11; id <= 19; ++id) {
    // Two fragments per frame: only the first datagram of a new newest id can trigger.
    auto first = r.receive(datagram(id, 0, 2, false));
    EXPECT_EQ(r.receive(datagram(id, 1, 2, false)), Events{}) << id;
    if (!first.empty()) nacksAt[id] = first;
  }
  const Events nack{Nack{10, {0, 2, 3}}};
  // NACKs come 1, 2 and 4 ids after frame 10; the one due 8 ids after it is not sent because three
  // were already sent.
  EXPECT_EQ(nacksAt, (std::map<std::uint32_t, Events>{{11, nack}, {12, nack}, {14, nack}}));
  EXPECT_EQ(r.nacksSent(), 3u);
  // Id 20 = 10 + window gives frame 10 up.
  EXPECT_EQ(whole(r, 20), Events{RequestKeyframe{10}});
}

TEST(Reassembler, WhileWaitingOnlyKeyframesAreNacked) {
  Reassembler r(8, 3);
  EXPECT_EQ(r.receive(datagram(0, 0, 2, true)), Events{});
  // Keyframe 0 is still missing fragment 1, and the first datagram of id 1 already triggers a NACK
  // for it.
  EXPECT_EQ(r.receive(datagram(1, 0, 2, false)), (Events{Nack{0, {1}}}));
  // Frame 1 is incomplete too but undecodable until the keyframe is there: no NACK for it.
  EXPECT_EQ(whole(r, 2), (Events{Nack{0, {1}}}));
  EXPECT_EQ(r.receive(datagram(0, 1, 2, true)), Events{frameOf(0, 2, true)});
  // Delivered: frame 1 is worth asking for now.
  EXPECT_EQ(whole(r, 3), (Events{Nack{1, {1}}}));
  // Completing frame 1 releases the complete frames 2 and 3 behind it in the same call.
  EXPECT_EQ(r.receive(datagram(1, 1, 2, false)), (Events{frameOf(1, 2, false), frameOf(2, 1, false), frameOf(3, 1, false)}));
  EXPECT_EQ(r.nacksSent(), 3u);
}

// A frame lost whole is known only by its id being skipped: it is asked for its fragment 0,
// whose header tells the count, and then for the rest like any partial frame.
struct UnseenCase {
  const char* name;
  // Names the test variant in gtest's output.
  std::uint32_t keyframe;  // delivered first; the frame after it is lost whole
  std::uint16_t count;     // fragments of the lost frame
};

class UnseenFrameTest : public ::testing::TestWithParam<UnseenCase> {};

TEST_P(UnseenFrameTest, IsAskedForFragmentZeroThenForTheRest) {
  const auto [name, key, count] = GetParam();
  // Unsigned arithmetic: with key top - 1, lost is top and after wraps to 0.
  const std::uint32_t lost = key + 1;
  const std::uint32_t after = key + 2;
  Reassembler r(8, 3);
  ASSERT_EQ(whole(r, key, true), Events{frameOf(key, 1, true)});
  // The lost id is known only because `after` skipped it; fragment 0 is asked for because its
  // header tells the count.
  EXPECT_EQ(whole(r, after), (Events{Nack{lost, {0}}}));
  EXPECT_TRUE(r.isUnseen(lost));

  Events rest;
  // With more fragments, fragment 0 triggers a NACK for all the rest at once; a single fragment
  // completes the frame and releases `after` too.
  if (count > 1) {
    Nack asked{lost, {}};
    for (std::uint16_t i = 1; i < count; ++i) asked.missing.push_back(i);
    rest = {asked};
  } else {
    rest = {frameOf(lost, 1, false), frameOf(after, 1, false)};
  }
  EXPECT_EQ(r.receive(datagram(lost, 0, count, false)), rest);
  EXPECT_FALSE(r.isUnseen(lost));
  for (std::uint16_t i = 1; i < count; ++i) {
    const Events done{frameOf(lost, count, false), frameOf(after, 1, false)};
    EXPECT_EQ(r.receive(datagram(lost, i, count, false)), i + 1 == count ? done : Events{}) << i;
  }
  EXPECT_EQ(r.lastDelivered(), after);
  EXPECT_EQ(r.framesLost(), 0u);
  // One NACK for fragment 0, plus one for the rest when there are more fragments.
  EXPECT_EQ(r.nacksSent(), count > 1 ? 2u : 1u);
  EXPECT_EQ(r.unseenCount() + r.partialCount() + r.readyCount(), 0u);
}

// AcrossTheWrap runs the same sequence where lost is top and after is 0.
INSTANTIATE_TEST_SUITE_P(Cases, UnseenFrameTest,
                         ::testing::Values(UnseenCase{"OneFragment", 10, 1}, UnseenCase{"ThreeFragments", 10, 3},
                                           UnseenCase{"AcrossTheWrap", top - 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reassembler, UnseenFrameIsAskedOnTheNackScheduleThenGivenUpForAKeyframe) {
  // Window 10, second argument 3: id 1 is skipped and never arrives.
  Reassembler r(10, 3);
  EXPECT_EQ(whole(r, 0, true), Events{frameOf(0, 1, true)});
  std::map<std::uint32_t, Events> eventsAt;
  for (std::uint32_t id = 2; id <= 11; ++id) {
    auto events = whole(r, id);
    if (!events.empty()) eventsAt[id] = events;
  }
  const Events nack{Nack{1, {0}}};
  // 1, 2 and 4 ids ahead; none at 8 (maxNacks); given up `window` ahead.
  EXPECT_EQ(eventsAt, (std::map<std::uint32_t, Events>{{2, nack}, {3, nack}, {5, nack}, {11, {RequestKeyframe{1}}}}));
  EXPECT_EQ(r.nacksSent(), 3u);
  EXPECT_TRUE(r.waitingForKeyframe());
  EXPECT_TRUE(r.isClosed(1));
  EXPECT_EQ(r.unseenCount(), 0u);
  // The answer comes too late: the frame is behind lastDelivered and changes nothing.
  EXPECT_EQ(r.receive(datagram(1, 0, 1, false)), Events{});
  // An id at or behind lastDelivered counts as a duplicate, not as late.
  EXPECT_EQ(r.duplicates(), 1u);
  EXPECT_TRUE(r.waitingForKeyframe());
}

TEST(Reassembler, WhileWaitingOnlyFramesAfterAKeyframeRequestAreAskedFor) {
  // At the start nothing was asked for: a skipped id is not worth a NACK.
  {
    // With no keyframe delivered and none requested, skipped ids 0 and 2 are not tracked as
    // unseen.
    Reassembler r(8, 3);
    EXPECT_EQ(whole(r, 1), Events{});
    EXPECT_EQ(whole(r, 3), Events{});
    EXPECT_EQ(r.unseenCount(), 0u);
  }
  // After a request, the frame that answers it may be the one lost whole.
  Reassembler r(5, 3);
  EXPECT_EQ(whole(r, 0, true), Events{frameOf(0, 1, true)});
  (void)r.receive(datagram(1, 0, 2, false));
  for (std::uint32_t id = 2; id <= 5; ++id) whole(r, id);
  // Window 5: id 6 gives up frame 1 and asks for a keyframe.
  EXPECT_EQ(whole(r, 6), Events{RequestKeyframe{1}});
  // Id 7 was skipped after the request, so its fragment 0 is asked for.
  EXPECT_EQ(whole(r, 8), (Events{Nack{7, {0}}}));
  // Fragment 0 of the keyframe tells it has 2 fragments, so fragment 1 is asked for at once.
  EXPECT_EQ(r.receive(datagram(7, 0, 2, true)), (Events{Nack{7, {1}}}));
  EXPECT_EQ(r.receive(datagram(7, 1, 2, true)), (Events{frameOf(7, 2, true), frameOf(8, 1, false)}));
  EXPECT_FALSE(r.waitingForKeyframe());
}

// One datagram far ahead of the rest: the phone asks for no more than it could use.
struct JumpCase {
  const char* name;
  int window;
  // Expected events for the datagram 100,000 ids ahead.
  Events expected;  // for the datagram 100,000 ids ahead
};

// Expected NACKs for fragment 0 of each id from `from` to `to`, both included, in id order.
Events nacksForUnseen(std::uint32_t from, std::uint32_t to) {
  Events nacks;
  for (std::uint32_t id = from; id <= to; ++id) nacks.emplace_back(Nack{id, {0}});
  return nacks;
}

class JumpTest : public ::testing::TestWithParam<JumpCase> {};

TEST_P(JumpTest, AsksForABoundedNumberOfFrames) {
  const auto& c = GetParam();
  constexpr std::uint32_t jump = 100'000;
  Reassembler r(c.window, 3);
  ASSERT_EQ(whole(r, 0, true), Events{frameOf(0, 1, true)});
  EXPECT_EQ(whole(r, jump), c.expected);
  // More jumps, while waiting for a keyframe or with the set full: still bounded.
  for (std::uint32_t k = 2; k <= 4; ++k) {
    const auto events = whole(r, k * jump);
    const auto nacks = std::count_if(events.begin(), events.end(),
                                     [](const Event& e) { return std::holds_alternative<Nack>(e); });
    // Neither the NACKs of one call nor the unseen set may exceed unseenLimit, however far ahead
    // ids jump.
    EXPECT_LE(static_cast<std::size_t>(nacks), Reassembler::unseenLimit) << k;
    EXPECT_LE(r.unseenCount(), Reassembler::unseenLimit) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JumpTest,
    ::testing::Values(
        // The next frame falls `window` behind at once: it is given up, nothing is asked for.
        JumpCase{"PastTheWindow", 8, {RequestKeyframe{1}}},
        // Within a huge window: only the newest unseenLimit skipped ids are asked for.
        JumpCase{"WithinAHugeWindow", 1'000'000,
                 nacksForUnseen(100'000 - Reassembler::unseenLimit, 100'000 - 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reassembler, DuplicatesAndLateDatagramsAreCountedApart) {
  // Window 3, no NACKs. Duplicates count datagrams already held or at or behind lastDelivered;
  // lateIgnored counts those for closed ids still ahead of it.
  Reassembler r(3, 0);
  struct Step {
    const char* what;
    Bytes datagram;
    std::uint64_t duplicates;
    std::uint64_t lateIgnored;
  };
  auto run = [&r](const Step& s) {
    EXPECT_EQ(r.receive(s.datagram), Events{}) << s.what;
    EXPECT_EQ(r.duplicates(), s.duplicates) << s.what;
    EXPECT_EQ(r.lateIgnored(), s.lateIgnored) << s.what;
  };
  run({"first half of 0", datagram(0, 0, 2, false), 0, 0});
  run({"same datagram again", datagram(0, 0, 2, false), 1, 0});
  // Id 3 = 0 + 3 closes the incomplete frame 0.
  for (std::uint32_t id = 1; id <= 3; ++id) whole(r, id);  // 0 falls `window` behind and closes
  ASSERT_TRUE(r.isClosed(0));
  run({"given-up frame newer than lastDelivered", datagram(0, 1, 2, false), 1, 1});
  run({"frame already complete", datagram(3, 0, 1, false), 2, 1});
  EXPECT_EQ(whole(r, 4, true), Events{frameOf(4, 1, true)});
  // Once keyframe 4 is delivered, every datagram for ids up to 4 counts as a duplicate, closed or
  // not.
  run({"delivered frame", datagram(4, 0, 1, true), 3, 1});
  run({"dropped frame older than lastDelivered", datagram(2, 0, 1, false), 4, 1});
  run({"closed frame older than lastDelivered", datagram(0, 1, 2, false), 5, 1});
}

TEST(Reassembler, FragmentWithAnotherCountIsDroppedSilently) {
  Reassembler r(8, 3);
  EXPECT_EQ(r.receive(datagram(0, 0, 2, true)), Events{});
  // Reassembler is copyable and comparable, so the whole state can be checked as unchanged.
  const Reassembler before = r;
  // The count differs from the 2 given by the first fragment, so this fragment is ignored and the
  // frame still completes with the original count.
  EXPECT_EQ(r.receive(datagram(0, 1, 3, true)), Events{});
  EXPECT_EQ(r, before);
  EXPECT_EQ(r.receive(datagram(0, 1, 2, true)), Events{frameOf(0, 2, true)});
}

TEST(Reassembler, FrameIdsWrapAround) {
  {
    // Window 3, second argument 3: frame top is incomplete across the wrap.
    Reassembler r(3, 3);
    EXPECT_EQ(whole(r, top - 1, true), Events{frameOf(top - 1, 1, true)});
    EXPECT_EQ(r.receive(datagram(top, 0, 2, false)), Events{});
    EXPECT_EQ(whole(r, 0), (Events{Nack{top, {1}}}));
    EXPECT_EQ(whole(r, 1), (Events{Nack{top, {1}}}));
    // Completing top releases 0 and 1 behind it, in wrapped order.
    EXPECT_EQ(r.receive(datagram(top, 1, 2, false)),
              (Events{frameOf(top, 2, false), frameOf(0, 1, false), frameOf(1, 1, false)}));
    EXPECT_EQ(r.lastDelivered(), 1u);
    EXPECT_EQ(r.receive(datagram(top, 0, 2, false)), Events{});
    EXPECT_EQ(r.duplicates(), 1u);  // older than lastDelivered across the wrap
  }
  {
    Reassembler r(3, 0);
    whole(r, top - 1, true);
    EXPECT_EQ(whole(r, 0), Events{});
    EXPECT_EQ(whole(r, 1), Events{});  // 1 - 4,294,967,295 is 2 ids, below the window
    // 2 - top is 3 in 32-bit arithmetic, equal to the window, so frame top is given up.
    EXPECT_EQ(whole(r, 2), Events{RequestKeyframe{top}});
  }
}

TEST(Reassembler, KeyframeRequestsAtStreamStartArePaced) {
  // Window 8, no NACKs and no keyframe ever: requests go out only at ids 30 and 60, each naming
  // the current id.
  Reassembler r(8, 0);
  std::map<std::uint32_t, Events> requests;
  for (std::uint32_t id = 0; id <= 70; ++id) {
    auto events = whole(r, id);
    if (!events.empty()) requests[id] = events;
  }
  EXPECT_EQ(requests, (std::map<std::uint32_t, Events>{{30, {RequestKeyframe{30}}}, {60, {RequestKeyframe{60}}}}));
  EXPECT_EQ(r.framesDelivered(), 0u);
  // Complete but undecodable frames are held only within the window.
  EXPECT_LE(r.readyCount(), 8u);
}

TEST(Reassembler, IncompleteFramesArePrunedKeyframesLater) {
  // Window 5: keyframe 0 and frame 1 each get only one of two fragments.
  Reassembler r(5, 0);
  (void)r.receive(datagram(0, 0, 2, true));
  (void)r.receive(datagram(1, 0, 2, false));
  for (std::uint32_t id = 2; id <= 5; ++id) whole(r, id);
  EXPECT_EQ(r.partialCount(), 2u);
  whole(r, 6);
  // Id 6 = 1 + 5 closes non-keyframe 1, while incomplete keyframe 0 is kept until id 20.
  EXPECT_EQ(r.partialCount(), 1u);
  EXPECT_TRUE(r.isClosed(1));
  for (std::uint32_t id = 7; id <= 19; ++id) whole(r, id);
  EXPECT_EQ(r.partialCount(), 1u);
  whole(r, 20);
  EXPECT_EQ(r.partialCount(), 0u);
  EXPECT_TRUE(r.isClosed(0));
  EXPECT_EQ(r.framesLost(), 14u);  // complete frames 2...15; incomplete ones are not counted
}

TEST(Reassembler, ClosedIdsAreCutBackOncePastTheLimit) {
  // Window 1: each id gets half its fragments, so each new id closes the one before it.
  Reassembler r(1, 0);
  for (std::uint32_t id = 0; id <= 2000; ++id) {
    (void)r.receive(datagram(id, 0, 2, false));
    ASSERT_LE(r.partialCount(), 1u);
  }
  EXPECT_EQ(r.closedCount(), 2000u);  // 0...1999
  (void)r.receive(datagram(2001, 0, 2, false));
  // Past 2000 closed ids, the older ones are cut away, leaving 999: 1002...2000.
  EXPECT_EQ(r.closedCount(), 999u);  // 1002...2000
  EXPECT_FALSE(r.isClosed(1001));
  EXPECT_TRUE(r.isClosed(1002));
  EXPECT_TRUE(r.isClosed(2000));
  (void)r.receive(datagram(1500, 1, 2, false));
  // 1500 is still closed and ahead of lastDelivered, so its fragment is counted as late.
  EXPECT_EQ(r.lateIgnored(), 1u);
}

TEST(Reassembler, HostileDatagramsChangeNothing) {
  // The held partial frame 1 gives each case state that a bad datagram could disturb.
  Reassembler r(8, 3);
  whole(r, 0, true);
  (void)r.receive(datagram(1, 0, 3, false));
  const Reassembler before = r;
  const Bytes valid = datagram(1, 1, 3, false);
  // Overwrites bytes of a valid fragment 1 of frame 1 at a given offset; offset 8 holds the 16-bit
  // index and offset 10 the 16-bit count, high byte first.
  auto patched = [](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes d = datagram(1, 1, 3, false);
    std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<long>(at));
    return d;
  };
  struct Case {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"empty", {}},
      {"19 bytes", Bytes(valid.begin(), valid.begin() + 19)},
      {"bad magic", patched(0, {0x4C, 0x56})},
      {"version 2", patched(2, {2})},
      {"count 0", patched(8, {0, 0, 0, 0})},
      {"index equal to count", patched(8, {0, 3, 0, 3})},
      {"index far beyond count", patched(8, {0xFF, 0xFF, 0, 3})},
      {"count 8193", patched(8, {0, 1, 0x20, 0x01})},
  };
  // Every malformed case must yield no events and leave the state equal to the copy.
  for (const auto& c : cases) {
    EXPECT_EQ(r.receive(c.datagram), Events{}) << c.what;
    EXPECT_EQ(r, before) << c.what;
  }
}

}  // namespace
}  // namespace lumenbrook
