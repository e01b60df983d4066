#include "engine/iq_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/saturate.h"
#include "engine/session_callbacks.h"

namespace orvek::engine {

namespace {

constexpr std::string_view kWriterGone = "書き込みスレッドが異常終了した";
constexpr std::int64_t kFailureBlockMs = 30'000;
constexpr std::uint64_t kVoiceHoldMs = 5'000;

std::uint64_t twice(std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * n;
}

std::size_t size_of(std::uint64_t n) {
  return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(n);
}

void hand_over(const IqStatusCallback& status, IqWriterStatus s) {
  if (status && *status) (*status)(s);
}

}  // namespace

IqRecorderSizes iq_recorder_sizes(double sample_rate) {
  const double r = sample_rate >= 1.0 ? sample_rate : 1.0;  // NaN too
  IqRecorderSizes s;
  s.preroll_limit = twice(saturating_u64(5.0 * r));
  s.file_limit = twice(saturating_u64(600.0 * r));
  s.progress_step = twice(saturating_u64(r));
  s.queue_capacity = iq_queue_capacity(r);
  return s;
}

// ---- the pre-roll ----

void PrerollRing::append(std::span<const std::uint8_t> bytes) {
  const std::size_t limit = size_of(limit_);
  if (limit == 0) return;
  if (bytes.size() >= limit) {
    // Only the newest `limit` bytes stay.
    buf_.assign(bytes.end() - static_cast<std::ptrdiff_t>(limit), bytes.end());
    head_ = 0;
    len_ = limit;
    return;
  }
  if (buf_.size() < limit) {
    if (len_ + bytes.size() <= limit) {
      // Still growing: the bytes lie in order from 0. Growth stops at the limit, not at twice it.
      if (buf_.capacity() < len_ + bytes.size())
        buf_.reserve(std::min(limit, std::max(2 * buf_.capacity(), len_ + bytes.size())));
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
      len_ = buf_.size();
      return;
    }
    buf_.resize(limit);  // from here on a full-size ring; len_ bytes at 0.. stay in place
  }
  // Wrapping: write after the newest byte, then move the head past what was overwritten.
  std::size_t at = (head_ + len_) % limit;
  std::size_t left = bytes.size();
  const std::uint8_t* from = bytes.data();
  while (left > 0) {
    const std::size_t n = std::min(left, limit - at);
    std::memcpy(buf_.data() + at, from, n);
    from += n;
    left -= n;
    at = (at + n) % limit;
  }
  const std::size_t total = len_ + bytes.size();
  if (total > limit) {
    head_ = (head_ + (total - limit)) % limit;
    len_ = limit;
  } else {
    len_ = total;
  }
}

std::vector<std::uint8_t> PrerollRing::take() {
  std::vector<std::uint8_t> out = std::move(buf_);
  if (head_ != 0) std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head_), out.end());
  out.resize(len_);
  buf_ = {};
  head_ = 0;
  len_ = 0;
  return out;
}

void PrerollRing::put_back(std::vector<std::uint8_t> bytes) {
  buf_ = std::move(bytes);
  head_ = 0;
  len_ = buf_.size();
}

void PrerollRing::clear() {
  buf_ = {};
  head_ = 0;
  len_ = 0;
}

std::vector<std::uint8_t> PrerollRing::copy() const {
  std::vector<std::uint8_t> out;
  out.reserve(len_);
  for (std::size_t i = 0; i < len_; ++i) out.push_back(buf_[(head_ + i) % buf_.size()]);
  return out;
}

// ---- the recorder ----

IqRecorder::IqRecorder(IqRecorderSetup setup)
    : info_(std::move(setup.info)),
      output_dir_(std::move(setup.output_dir)),
      preroll_(setup.sizes.preroll_limit),
      manual_(setup.manual ? std::move(setup.manual) : std::make_shared<std::atomic<bool>>(false)),
      last_voice_(setup.last_voice ? std::move(setup.last_voice) : std::make_shared<std::atomic<std::uint64_t>>(0)),
      clock_(setup.clock ? std::move(setup.clock) : std::make_shared<const SystemClock>()),
      status_(std::move(setup.status)),
      fs_(std::move(setup.fs)),
      iq_on_voice_(setup.iq_on_voice),
      sizes_(setup.sizes),
      spawn_(std::move(setup.spawn)) {
  // An empty file limit would never let a block be written.
  sizes_.file_limit = std::max<std::uint64_t>(sizes_.file_limit, 1);
}

IqRecorder::~IqRecorder() { close_iq_recorder(); }

void IqRecorder::gain_applied(json::Value gain) {
  if (gain == info_.gain) return;
  info_.gain = std::move(gain);
  if (recording_) recording_->gain_changed = true;
}

bool IqRecorder::voice_trigger() const {
  if (!iq_on_voice_) return false;
  const std::uint64_t last = last_voice_->load();
  if (last == 0) return false;
  const std::int64_t now = clock_->now().unix_millis();
  const std::int64_t failed = gate_->error_stamp_ms.load();
  // Signed: a clock that went back behind the failure blocks as well.
  if (failed != 0 && now - failed < kFailureBlockMs) return false;
  // Unsigned: voice stamped later than now counts as long ago.
  return static_cast<std::uint64_t>(now) - last <= kVoiceHoldMs;
}

void IqRecorder::record_block(std::span<const std::complex<float>> samples) {
  // A message held back for want of room goes first.
  if (held_back_) {
    IqWriterMessage m = std::move(*held_back_);
    held_back_.reset();
    send_to_iq_writer(std::move(m));
  }
  // A recording the writer gave up is finished.
  if (recording_ && !recording_->alive->load()) finish_iq_recording();
  // Nothing can need the bytes: no conversion at all.
  if (!iq_on_voice_ && !manual_->load() && !recording_) {
    preroll_.clear();
    return;
  }
  // The block as `.cu8` bytes.
  std::vector<std::uint8_t> bytes;
  append_cu8_bytes(bytes, samples);
  std::size_t at = 0;  // the start of the rest

  for (;;) {
    // Whether anything wants a recording now.
    const bool manual = manual_->load();
    const bool voice = voice_trigger();
    // Nothing does: an open recording is finished.
    if (!manual && !voice) {
      finish_iq_recording();
      break;
    }
    // A recording is opened when none is.
    if (!recording_ && !start_recording(manual)) break;
    // As much of the rest as the file takes, sent to the writer; a full queue drops the chunk.
    OpenRecording& rec = *recording_;
    const std::uint64_t room = sizes_.file_limit > rec.written ? sizes_.file_limit - rec.written : 0;
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size() - at));
    const bool progress = rec.written + k < sizes_.file_limit && rec.since_progress + k >= sizes_.progress_step;
    // The usual block goes whole, without a copy.
    const bool whole = at == 0 && k == bytes.size();
    std::vector<std::uint8_t> data =
        whole ? std::move(bytes)
              : std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(at + k));
    auto sent = writer_->queue.try_send(
        IqWriterMessage{IqWriterMessage::Chunk{std::move(data), rec.dropped_chunks, progress}});
    if (sent) {
      rec.written += k;
      rec.since_progress = progress ? 0 : rec.since_progress + k;
    } else {
      if (whole) bytes = std::move(std::get<IqWriterMessage::Chunk>(sent.error().value.kind).data);
      if (sent.error().error != SendError::Full) {
        drop_iq_writer();
        break;  // the rest, this chunk included, goes to the pre-roll
      }
      ++rec.dropped_chunks;  // lost; its bytes count as handled
    }
    at += k;
    if (rec.written < sizes_.file_limit) return;
    // The file is full.
    if (!voice) manual_->store(false);
    finish_iq_recording();
    if (at == bytes.size()) return;
  }
  // What no recording took is kept as pre-roll while voice may start one.
  if (iq_on_voice_) {
    preroll_.append(std::span<const std::uint8_t>(bytes).subspan(at));
  } else {
    preroll_.clear();
  }
}

bool IqRecorder::start_recording(bool manual) {
  // A Finish waiting for room goes first; two starts the writer has not taken yet are enough.
  if (held_back_ || gate_->pending_starts.load() >= 2) return false;
  // The writer starts on first use.
  if (!writer_ && !spawn_writer()) return false;
  // The Start carries the pre-roll.
  gate_->pending_starts.fetch_add(1);
  IqWriterMessage::Start start;
  start.preroll = preroll_.take();
  start.active = std::make_shared<std::atomic<bool>>(true);
  start.time = clock_->now();
  start.voice = !manual;
  const std::uint64_t preroll_bytes = start.preroll.size();
  std::shared_ptr<std::atomic<bool>> alive = start.active;
  // Sent, or withdrawn when the queue is full or gone.
  auto sent = writer_->queue.try_send(IqWriterMessage{std::move(start)});
  if (sent) {
    recording_ = OpenRecording{std::move(alive), preroll_bytes, 0, 0, false};
    return true;
  }
  // Withdrawn: the pre-roll stays for the next try.
  preroll_.put_back(std::move(std::get<IqWriterMessage::Start>(sent.error().value.kind).preroll));
  if (sent.error().error == SendError::Full) {
    gate_->pending_starts.fetch_sub(1);
  } else {
    drop_iq_writer();
  }
  return false;
}

bool IqRecorder::spawn_writer() {
  IqWriterQueue queue(sizes_.queue_capacity);
  auto thread = spawn_iq_writer(iq_writer_state(info_, output_dir_, fs_, status_, manual_, clock_, gate_),
                                std::move(queue.receiver), spawn_);
  if (!thread) {
    report_iq_failure(thread.error());
    return false;
  }
  writer_ = Writer{std::move(queue.sender), std::move(*thread)};
  return true;
}

void IqRecorder::finish_iq_recording() {
  if (!recording_) return;
  IqWriterMessage::Stop stop{info_.gain, recording_->dropped_chunks, recording_->gain_changed};
  recording_.reset();  // the reader's share of `alive` with it
  send_to_iq_writer(IqWriterMessage{std::move(stop)});
}

void IqRecorder::send_to_iq_writer(IqWriterMessage message) {
  if (!writer_) return;
  auto sent = writer_->queue.try_send(std::move(message));
  if (sent) return;
  if (sent.error().error == SendError::Full) {
    held_back_ = std::move(sent.error().value);
  } else {
    drop_iq_writer();
  }
}

void IqRecorder::drop_iq_writer() {
  recording_.reset();
  held_back_.reset();
  gate_->pending_starts.store(0);
  if (writer_) {
    Writer w = std::move(*writer_);
    writer_.reset();
    w.queue.close();
    (void)w.thread.join();  // a panic of the thread is of no further interest
  }
  report_iq_failure(kWriterGone);
}

void IqRecorder::report_iq_failure(std::string_view message) {
  manual_->store(false);
  gate_->error_stamp_ms.store(clock_->now().unix_millis());
  hand_over(status_, IqWriterStatus{IqWriterStatus::Failed{path_text(output_dir_ / "iq"), std::string(message)}});
  hand_over(status_, IqWriterStatus{IqWriterStatus::Recording{std::nullopt, 0, 0, false, std::nullopt}});
}

void IqRecorder::close_iq_recorder() {
  finish_iq_recording();
  preroll_.clear();
  if (!writer_) return;
  Writer w = std::move(*writer_);
  writer_.reset();
  if (held_back_) {
    // The one wait of the recorder: the session is over, and the Finish must reach the writer.
    (void)w.queue.send(std::move(*held_back_));
    held_back_.reset();
  }
  w.queue.close();
  if (ThreadEnd end = w.thread.join(); !end) report_iq_failure(kWriterGone);
}

}  // namespace orvek::engine
