/*
 * receive files each fragment. Ids already delivered, given up or complete are counted and
 * dropped; a newer id advances newest_ and marks the ids it skipped as unseen; a Partial that gets
 * its last fragment moves to ready_. nackScan then asks for missing fragments with a doubling
 * back-off, and drain hands ready frames out in id order. Once the newest id runs window ids past
 * a missing one, drain gives it up into closed_. It then waits for the newest complete keyframe,
 * discarding everything older and repeating its request every keyframeRetryFrames ids.
 */
#include "core/video/reassembler.h"

#include <algorithm>

namespace lumenbrook {
namespace {

constexpr std::uint32_t maxSerialDistance = 2147483646;  // 2^31 - 2

// a is newer than b.
bool newer(std::uint32_t a, std::uint32_t b) {
  // The difference wraps modulo 2^32: newer(2, 2^32 - 1) gives d = 3, so 2 is the newer id.
  const std::uint32_t d = a - b;
  return d >= 1 && d <= maxSerialDistance;
}

}  // namespace

Reassembler::Reassembler(int window, int maxNacks) : window_(window), maxNacks_(maxNacks) {}

std::vector<Reassembler::Event> Reassembler::receive(ByteView datagram) {
  std::vector<Event> events;
  const auto header = FragmentHeader::parse(datagram);
  if (!header) return events;
  const std::uint32_t id = header->frameID;

  // This covers given-up ids too, since a give-up moves lastDelivered_ onto the lost id.
  if (lastDelivered_ && !newer(id, *lastDelivered_)) {
    ++duplicates_;
    return events;
  }
  if (ready_.contains(id)) {
    ++duplicates_;
    return events;
  }
  if (closed_.contains(id)) {
    ++lateIgnored_;
    return events;
  }
  // noteSkipped runs before newest_ moves, because it needs the old newest.
  if (!newest_ || newer(id, *newest_)) {
    if (newest_) noteSkipped(*newest_, id);
    newest_ = id;
  }
  // A fragment of an unseen id makes that id partial, keeping the two tables disjoint as nackScan
  // requires.
  unseen_.erase(id);

  auto it = partials_.find(id);
  if (it == partials_.end()) {
    Partial fresh{*header, std::vector<std::optional<Bytes>>(header->count), 0, 0};
    it = partials_.emplace(id, std::move(fresh)).first;
  } else if (it->second.parts.size() != header->count) {
    return events;  // disagrees with the frame's first fragment; dropped uncounted
  }
  Partial& partial = it->second;
  auto& slot = partial.parts[header->index];
  if (slot) {
    ++duplicates_;
    return events;
  }
  slot.emplace(datagram.begin() + FragmentHeader::size, datagram.end());
  ++partial.received;

  if (partial.received == partial.parts.size()) {
    std::size_t total = 0;
    for (const auto& part : partial.parts) total += part->size();
    Frame frame{id, header->isKeyframe, header->captureTimeMicros, {}};
    frame.data.reserve(total);
    for (const auto& part : partial.parts) append(frame.data, *part);
    partials_.erase(it);
    ready_.emplace(id, std::move(frame));
  }

  // NACKs are emitted before drain's frames and requests, which is the order receive promises.
  nackScan(events);
  drain(events);
  return events;
}

void Reassembler::noteSkipped(std::uint32_t oldNewest, std::uint32_t newNewest) {
  // Only frames that could still be shown are worth asking for: none when this jump makes the
  // stream give up its next frame, and while waiting none unless a keyframe was asked for (the
  // skipped frames are newer than the request and one of them may be its answer).
  if (waitingForKeyframe_) {
    if (!keyframeRequested_) return;
  } else if (std::int64_t{newNewest - *lastDelivered_ - 1} >= window_) {
    return;
  }
  // Keeps the ids just below newNewest. E.g. oldNewest 5, newNewest 20 and window 8 give skipped
  // 14 and worth 7, so ids 13 to 19 become unseen.
  const std::uint32_t skipped = newNewest - oldNewest - 1;
  const std::uint32_t worth = window_ > 1 ? static_cast<std::uint32_t>(window_ - 1) : 0;
  const std::size_t room = unseenLimit - std::min(unseen_.size(), unseenLimit);
  const std::uint32_t kept = std::min({skipped, worth, static_cast<std::uint32_t>(room)});
  for (std::uint32_t k = 1; k <= kept; ++k) unseen_.emplace(newNewest - k, 0);
}

// Back off: the k-th repeat waits until the newest id is 2^k ahead.
bool Reassembler::nackDue(int sent, std::uint32_t behind) const {
  if (sent >= maxNacks_) return false;
  // sent >= 64 avoids shifting by 64 or more. With maxNacks 4, the first NACK goes out at once,
  // then the next ones when the frame is 2, 4 and 8 ids behind.
  return sent == 0 || sent >= 64 || std::uint64_t{behind} >= (std::uint64_t{1} << sent);
}

void Reassembler::nackScan(std::vector<Event>& events) {
  if (!newest_) return;
  const std::uint32_t n = *newest_;
  // An id is partial or unseen, never both.
  std::vector<std::uint32_t> ids;
  ids.reserve(partials_.size() + unseen_.size());
  for (const auto& [id, partial] : partials_) {
    if (newer(n, id)) ids.push_back(id);
  }
  for (const auto& [id, sent] : unseen_) ids.push_back(id);
  // Oldest first, so the order of events does not depend on hash order.
  std::sort(ids.begin(), ids.end(), [n](std::uint32_t a, std::uint32_t b) { return n - a > n - b; });

  for (auto id : ids) {
    if (auto it = unseen_.find(id); it != unseen_.end()) {
      if (!nackDue(it->second, n - id)) continue;
      ++it->second;
      ++nacksSent_;
      events.emplace_back(Nack{id, {0}});
      continue;
    }
    Partial& partial = partials_.at(id);
    // Frames that cannot be shown before the next keyframe are not worth asking for.
    if (waitingForKeyframe_ && !partial.header.isKeyframe) continue;
    if (!nackDue(partial.nacks, n - id)) continue;
    ++partial.nacks;
    ++nacksSent_;
    Nack nack{id, {}};
    for (std::size_t i = 0; i < partial.parts.size(); ++i) {
      if (!partial.parts[i]) nack.missing.push_back(static_cast<std::uint16_t>(i));
    }
    events.emplace_back(std::move(nack));
  }
}

void Reassembler::close(std::uint32_t frameID, std::uint32_t newestAtDrain) {
  closed_.insert(frameID);
  // Runs only once closed_ passes closedLimit. E.g. with newestAtDrain 5000, ids up to 4000 are
  // dropped.
  if (closed_.size() > closedLimit) {
    std::erase_if(closed_, [newestAtDrain](std::uint32_t x) { return newestAtDrain - x >= closedKeep; });
  }
}

template <class Table, class Drop>
std::size_t Reassembler::closeWhere(Table& table, std::uint32_t newestAtDrain, Drop drop) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, value] : table) {
    if (drop(id, value)) ids.push_back(id);
  }
  // Oldest first, so that the cut-back of `closed` does not depend on hash order.
  std::sort(ids.begin(), ids.end(),
            [newestAtDrain](std::uint32_t a, std::uint32_t b) { return newestAtDrain - a > newestAtDrain - b; });
  for (auto id : ids) {
    close(id, newestAtDrain);
    table.erase(id);
  }
  return ids.size();
}

// Requires frameID in ready_. A delivery also advances lastDelivered_, which drain's next pass
// builds on.
void Reassembler::deliver(std::uint32_t frameID, std::vector<Event>& events) {
  auto it = ready_.find(frameID);
  Frame frame = std::move(it->second);
  ready_.erase(it);
  lastDelivered_ = frameID;
  ++framesDelivered_;
  events.emplace_back(std::move(frame));
}

void Reassembler::drain(std::vector<Event>& events) {
  if (!newest_) return;
  const std::uint32_t n = *newest_;
  const std::int64_t window = window_;

  for (;;) {
    if (!waitingForKeyframe_) {
      // In order: lastDelivered is set whenever a keyframe has been delivered.
      const std::uint32_t next = *lastDelivered_ + 1;
      if (ready_.contains(next)) {
        deliver(next, events);
        continue;
      }
      const std::uint32_t gap = n - next;
      // Gap 0 means next is the newest and still incomplete; a gap above maxSerialDistance means
      // next is past the newest. E.g. with window 8 and lastDelivered_ 10, next 11 waits at newest
      // 18 (gap 7) and is given up at 19.
      if (gap == 0 || gap > maxSerialDistance || std::int64_t{gap} < window) return;
      // `next` stayed missing while the stream ran `window` ids ahead: give it up.
      close(next, n);
      partials_.erase(next);
      unseen_.erase(next);
      ++framesLost_;
      lastDelivered_ = next;
      waitingForKeyframe_ = true;
      // A run of give-ups sends one request; repeats come from the waiting branch below.
      if (!keyframeRequested_) {
        keyframeRequested_ = true;
        keyframeRequestedAt_ = n;
        events.emplace_back(RequestKeyframe{next});
      }
      continue;
    }

    std::optional<std::uint32_t> best;
    for (const auto& [id, frame] : ready_) {
      if (frame.isKeyframe && (!best || newer(id, *best))) best = id;
    }

    if (!best) {
      // Before any delivery the first frame is a keyframe, so no request goes out before newest_
      // reaches keyframeRetryFrames. After that, a request repeats once newest_ is that many ids
      // past the last one.
      const bool tooEarly = !lastDelivered_ && n < keyframeRetryFrames;
      const bool askedRecently =
          keyframeRequested_ && keyframeRequestedAt_ && n - *keyframeRequestedAt_ < keyframeRetryFrames;
      if (!tooEarly && !askedRecently) {
        keyframeRequested_ = true;
        keyframeRequestedAt_ = n;
        events.emplace_back(RequestKeyframe{n});
      }
      // Without a keyframe, whatever lies window ids behind the newest is dropped. Incomplete
      // keyframes get four windows, because they may still answer the request.
      framesLost_ += closeWhere(ready_, n, [n, window](std::uint32_t id, const Frame&) {
        return newer(n, id) && std::int64_t{n - id} >= window;
      });
      closeWhere(partials_, n, [n, window](std::uint32_t id, const Partial& partial) {
        return newer(n, id) && std::int64_t{n - id} >= (partial.header.isKeyframe ? 4 * window : window);
      });
      closeWhere(unseen_, n, [n, window](std::uint32_t id, int) { return std::int64_t{n - id} >= window; });
      return;
    }

    const std::uint32_t keyframe = *best;
    // The newest complete keyframe wins and older ready frames are counted as lost. The loop then
    // goes on delivering the frames after it in order.
    framesLost_ += closeWhere(ready_, n, [keyframe](std::uint32_t id, const Frame&) { return newer(keyframe, id); });
    closeWhere(partials_, n, [keyframe](std::uint32_t id, const Partial&) { return newer(keyframe, id); });
    closeWhere(unseen_, n, [keyframe](std::uint32_t id, int) { return newer(keyframe, id); });
    deliver(keyframe, events);
    waitingForKeyframe_ = false;
    keyframeRequested_ = false;
    keyframeRequestedAt_.reset();
  }
}

}  // namespace lumenbrook
