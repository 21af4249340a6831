#include "engine/tcp/rack.h"

#include <algorithm>

#include "engine/tcp/rtt_estimator.h"

namespace vexa::engine {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// The least round trip is forgotten after this long without a sample as low: the path
// may have changed (RFC 8985 suggests a windowed minimum).
constexpr std::chrono::seconds kMinRttWindow{10};
// Beyond the two round trips, what the machine's own scheduling may add before the ACK
// of a flight is processed (Linux adds two timer ticks).
constexpr microseconds kProbeMargin{2000};
constexpr uint32_t kDupThresh = 3;

// RACK_sent_after (RFC 8985 6.2): whether (t1, seq1) was sent after (t2, seq2).
bool SentAfter(TimePoint t1, uint32_t seq1, TimePoint t2, uint32_t seq2) {
  return t1 > t2 || (t1 == t2 && SeqGt(seq1, seq2));
}

}  // namespace

void Rack::OnDelivered(const SentSegment& seg, TimePoint now) {
  // Reordering (step 3): a segment sent once and delivered below one delivered before.
  if (valid_ && SeqLt(seg.end, fack_)) {
    if (!seg.retransmitted()) reordering_seen_ = true;
  } else {
    fack_ = seg.end;
  }
  auto rtt = duration_cast<microseconds>(now - seg.sent);
  // A retransmitted segment's delivery may answer the original: only a sample no
  // shorter than the least round trip can belong to the retransmission (step 2).
  if (seg.retransmitted() && rtt < min_rtt_) return;
  if (min_rtt_ == microseconds{0} || rtt < min_rtt_ || now - min_rtt_at_ > kMinRttWindow) {
    min_rtt_ = std::max(rtt, microseconds{1});
    min_rtt_at_ = now;
  }
  if (!valid_ || SentAfter(seg.sent, seg.end, xmit_ts_, end_seq_)) {
    xmit_ts_ = seg.sent;
    end_seq_ = seg.end;
    rtt_ = rtt;
    valid_ = true;
  }
}

void Rack::OnAckProcessed(bool dsack, uint32_t snd_una, uint32_t snd_nxt) {
  if (dsack_round_ && SeqGe(snd_una, *dsack_round_)) dsack_round_.reset();
  if (dsack && !dsack_round_) {
    dsack_round_ = snd_nxt;
    if (reo_wnd_mult_ < 64) ++reo_wnd_mult_;
    reo_wnd_persist_ = 16;
  }
}

void Rack::OnRecoveryEnd() {
  if (reo_wnd_persist_ > 0 && --reo_wnd_persist_ == 0) reo_wnd_mult_ = 1;
}

microseconds Rack::ReorderWindow(bool in_recovery, uint32_t sacked_bytes, uint32_t mss, microseconds srtt) const {
  // Three segments' worth SACKed, counted without a division on every ACK.
  if (!reordering_seen_ && (in_recovery || sacked_bytes >= kDupThresh * std::max<uint32_t>(mss, 1)))
    return microseconds{0};
  microseconds wnd = min_rtt_ / 4 * reo_wnd_mult_;
  return srtt > microseconds{0} ? std::min(wnd, srtt) : wnd;
}

std::optional<TimePoint> Rack::DetectLoss(SackScoreboard& board, TimePoint now, bool in_recovery, uint32_t mss,
                                          microseconds srtt) {
  if (!valid_) return std::nullopt;
  microseconds reo_wnd = ReorderWindow(in_recovery, board.sacked_bytes(), mss, srtt);
  std::optional<TimePoint> next;
  for (size_t i = 0; i < board.size(); ++i) {
    const SentSegment& s = board[i];
    if (s.sacked() || s.lost()) continue;
    if (!SentAfter(xmit_ts_, end_seq_, s.sent, s.end)) {
      // Entries sent once leave in sequence order, and an entry sent again left after
      // its original: nothing from here on was sent before the latest delivery.
      if (!s.retransmitted()) break;
      continue;
    }
    TimePoint deadline = s.sent + rtt_ + reo_wnd;
    if (deadline <= now) {
      board.MarkLost(i);
    } else if (!next || deadline > *next) {
      next = deadline;
    }
  }
  return next;
}

microseconds Rack::ProbeTimeout(microseconds srtt, bool lone_segment) {
  if (srtt == microseconds{0}) return RttEstimator::kInitialRto;
  return 2 * srtt + kProbeMargin + (lone_segment ? RttEstimator::kMaxAckDelay : microseconds{0});
}

}  // namespace vexa::engine
