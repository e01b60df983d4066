#include "engine/decode_coordinator.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "core/dsp/channelizer.h"
#include "engine/channel_workers.h"
#include "engine/decode_turns.h"
#include "engine/output_recorder.h"
#include "engine/platform/thread_cpu.h"
#include "engine/spectrum.h"

namespace orvek::engine {

namespace {

constexpr auto kBlockWait = std::chrono::milliseconds(200);
constexpr auto kStatusEvery = std::chrono::seconds(1);

float fill_of(std::size_t waiting, std::uint64_t capacity) {
  return static_cast<float>(waiting) / static_cast<float>(capacity);
}

void report_running(DecodeState& s, float fill) {
  s.shared.queue_fill->store(fill);
  set_radio_state(s.shared, RadioState{RadioState::Running{}}, fill, false);
}

// The session ends in Error; the flush then leaves that state in place.
void fail_session(DecodeState& s, std::string message) {
  set_radio_state(s.shared, RadioState{RadioState::Error{std::move(message)}}, 0.0f, false);
  finish_decoding(s);
}

void publish(DecodeState& s, const std::vector<WriterError>& errors) {
  if (!errors.empty()) report_writer_error(s.shared.events, errors);
}

struct Failure {
  std::size_t index;
  std::string message;
};

// The workers that failed are taken out, the session goes to Error naming each of them in channel order, and
// the other channels are flushed.
void panic_step(DecodeState& s, std::vector<Failure> failed) {
  std::sort(failed.begin(), failed.end(), [](const Failure& a, const Failure& b) { return a.index > b.index; });
  std::vector<std::string> texts;
  for (const Failure& f : failed) {
    const std::string name = s.channels[f.index].channel.name;
    s.channels.erase(s.channels.begin() + static_cast<std::ptrdiff_t>(f.index));
    log::error(kWorkerTarget, "{}: チャンネル {} の復号処理が panic した: {}", s.radio_id, name, f.message);
    texts.push_back(fmt::format("{}（{}）", name, f.message));
  }
  std::reverse(texts.begin(), texts.end());
  std::vector<std::string> kept;
  for (const ChannelState& c : s.channels) kept.push_back(c.channel.id);
  retain_quality_channels(s.quality, kept);
  fail_session(s, fmt::format("復号処理が異常終了した: {}", fmt::join(texts, "、")));
}

}  // namespace

bool next_rescue_state(bool enabled, float fill, const std::string& radio_id) {
  if (enabled && !(fill < kShedFill)) {
    log::warn(kWorkerTarget, "{}: 復号が実時間に追いつかないので、等化による救済を止める", radio_id);
    return false;
  }
  if (!enabled && fill <= kResumeFill) {
    log::info(kWorkerTarget, "{}: 復号が追いついたので、等化による救済を再開する", radio_id);
    return true;
  }
  return enabled;
}

std::uint32_t SlotDebt::add_lost(std::uint64_t d, double sample_rate) {
  debt += static_cast<double>(d) * kLostBlockSamples / sample_rate * kSlotsPerSecond;
  const double k = std::floor(debt + 1e-9);
  debt -= k;
  if (!(debt > 0.0)) debt = 0.0;  // also a rate that made the debt not a number
  if (!(k > 0.0)) return 0;
  return k >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(k);
}

namespace {

constexpr std::size_t kNoTicket = std::numeric_limits<std::size_t>::max();

// The tickets of a round on the workers: the channels whose pass is due (all of them at a flush), costliest
// first; none when they are no more than the slots, for then no pass need wait.
std::vector<std::size_t> deal_tickets(DecodeTurns& turns, const std::vector<ChannelState>& channels,
                                      const ChannelWorkers& workers, std::size_t slots, std::span<const int> cpus,
                                      bool flush) {
  const std::size_t n = channels.size();
  std::vector<double> costs(n);
  std::vector<bool> due(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ChannelState& c = channels[i];
    costs[i] = c.pass_cpu_seconds;
    // As the channelizer decides: the pass runs on the block that completes its decode interval.
    due[i] = workers.started(i) && (flush || c.output.block_count + 1 >= c.output.decode_interval);
  }
  const std::vector<std::size_t> order = turn_order(costs, due);
  std::vector<std::size_t> tickets(n, kNoTicket);
  if (order.size() <= slots) return tickets;
  turns.arm(order.size(), slots, cpus);
  for (std::size_t k = 0; k < order.size(); ++k) tickets[order[k]] = k;
  return tickets;
}

// A pass in its turn, its CPU time kept for the next round's order.
ChannelOutput timed_pass(DecodeTurn& turn, const ChannelPass& pass, ChannelState& c, const ZonedTime& now,
                         bool force) {
  turn.start();
  const double start = platform::this_thread_cpu_seconds();
  ChannelOutput out = pass(c, now, force);
  c.pass_cpu_seconds = platform::this_thread_cpu_seconds() - start;
  turn.finish();
  return out;
}

}  // namespace

ChannelOutput decode_worker_main(ChannelState& channel, std::span<const std::complex<float>> block,
                                 const ZonedTime& time, const ChannelPass& pass) {
  return dsp::channelizer_process(channel.channelizer, channel.output, block,
                                  [&](bool force) { return pass(channel, time, force); });
}

void handle_channel_output(DecodeState& s, ChannelWorkers* workers) {
  // One time for every channel's flush.
  const ZonedTime now = s.clock->now();
  // Every channel drained and flushed; a channel that fails loses only its own last samples. Each channel's
  // flush touches only its own state, so the workers (where given) flush them side by side.
  struct Kept {
    std::string id, name;
    ChannelOutput output;
  };
  DecodeTurns turns;
  std::vector<std::size_t> tickets(s.channels.size(), kNoTicket);
  const auto flush = [&](std::size_t i) {
    ChannelState& c = s.channels[i];
    DecodeTurn turn(tickets[i] == kNoTicket ? nullptr : &turns, tickets[i]);
    dsp::channelizer_drain(c.channelizer, c.output);
    return timed_pass(turn, s.pass, c, now, true);
  };
  std::vector<WorkerResult> results;
  if (workers && !s.channels.empty()) {
    workers->prepare(s.channels.size());
    tickets = deal_tickets(turns, s.channels, *workers, s.decode_slots, s.decode_cpus, true);
    results = workers->run(s.channels.size(), flush);
  } else {
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
      try {
        results.emplace_back(std::in_place_index<0>, flush(i));
      } catch (...) {
        results.emplace_back(std::in_place_index<1>, panic_text(std::current_exception()));
      }
    }
  }
  std::vector<Kept> kept;
  kept.reserve(s.channels.size());
  for (std::size_t i = 0; i < s.channels.size(); ++i) {
    ChannelState& c = s.channels[i];
    Kept k{c.channel.id, c.channel.name, {}};
    if (auto* out = std::get_if<ChannelOutput>(&results[i])) {
      k.output = std::move(*out);
    } else {
      // The flush goes on with the other channels; this one's last samples are lost.
      log::error(kWorkerTarget, "{}: チャンネル {} の復号処理が panic した: {}", s.radio_id, c.channel.name,
                 std::get<std::string>(results[i]));
    }
    if (c.speech) {
      c.speech.emplace();
      c.voice = VoiceAssembly{};
    }
    kept.push_back(std::move(k));
  }
  // The flushed outputs written, in channel order.
  for (Kept& k : kept) s.steps->write_outputs(s, k.id, k.name, k.output);
  // Voice still open is finished.
  std::vector<std::string> open;
  for (const auto& [id, v] : s.voice.states)
    if (v.active) open.push_back(id);
  for (const std::string& id : open) finish_channel_voice(s.voice, id);
  // The line counters of the last block.
  s.steps->reset_line_counters(s, true);
  // The last statistics line, forced.
  publish(s, s.steps->stats_tick(s, s.shared.dropped->load(), s.shared.overflow->load(), true));
  // The voice recordings closed.
  publish(s, s.steps->close_all_wav(s));
}

void finish_decoding(DecodeState& s, ChannelWorkers* workers) {
  handle_channel_output(s, workers);
  emit_rx_quality(s);
  if (std::holds_alternative<RadioState::Error>(read_radio_state(*s.shared.state).kind)) return;
  s.shared.queue_fill->store(0.0f);
  set_radio_state(s.shared, RadioState{RadioState::Idle{}}, 0.0f, false);
}

std::expected<void, std::string> restart_channels(DecodeState& s, bool set_position, std::uint64_t position,
                                                 ChannelWorkers* workers) {
  handle_channel_output(s, workers);
  emit_rx_quality(s);
  for (auto& [id, q] : s.quality) q = QualityCounters{q.weight};
  if (set_position && s.playback_position) s.playback_position->position.store(position);
  std::vector<std::string> ids;
  ids.reserve(s.channels.size());
  for (const ChannelState& c : s.channels) ids.push_back(c.channel.id);
  s.channels.clear();
  return update_channels(s, ids);
}

DecodeState make_decode_state(DecodeThreadSetup& setup, const DecodeOptions& options) {
  DecodeState s(setup.shared.clone());
  s.radio_id = setup.radio_id;
  s.steps = options.steps ? options.steps()
                          : std::make_unique<RecorderSteps>(setup.output, setup.clock, setup.tcp_sink);
  s.output = setup.output;
  s.clock = setup.clock;
  s.stats = make_reception_stats(setup.radio_id, setup.output, setup.clock);
  s.preset_channels = setup.channels;
  s.tables = setup.tables;
  s.constellation_watch = setup.constellation;
  s.voice.radio_id = setup.radio_id;
  s.voice.clock = setup.clock;
  // Without the application's store (tools, tests) the learned gains live in memory only.
  s.voice.store = setup.voice_tuning ? setup.voice_tuning : std::make_shared<VoiceTuningStore>();
  s.voice.sink = [events = setup.shared.events](AudioEvent&& e) mutable { (void)events.send(EngineEvent{std::move(e)}); };
  s.playback_position = setup.replay_clock;
  s.last_voice = setup.last_voice;
  s.center_hz = setup.center_hz;
  s.sample_rate = setup.sample_rate;
  s.pass = options.pass ? options.pass : ChannelPass(tavel_pass);
  s.monotonic = options.monotonic ? options.monotonic : &real_monotonic_clock();
  s.worker_stack = options.worker_stack;
  if (options.decode_slots != 0) {
    s.decode_slots = options.decode_slots;
  } else {
    // A slot per processor. For a recorded file each pass is held on its slot's: it only waits for the decoder.
    // A live source's passes are left to the scheduler, which can move one off a core another program takes.
    if (s.shared.playback) s.decode_cpus = platform::cpus_of_this_thread();
    s.decode_slots = s.decode_cpus.empty() ? platform::cores_of_this_thread() : s.decode_cpus.size();
  }
  return s;
}

void run_decode_coordinator(DecodeThreadSetup setup, const DecodeOptions& options) {
  {
    DecodeState state = make_decode_state(setup, options);
    if (auto built = update_channels(state, setup.monitored); !built) {
      fail_session(state, std::move(built.error()));
    } else {
      decode_coordinator_loop(state, setup.blocks, setup.commands, setup.queue_capacity, setup.spent.get());
    }
    // Dropping the state closes what the recorder still holds.
  }
}

void decode_coordinator_loop(DecodeState& s, Receiver<sdr::ReaderMessage>& blocks,
                             Receiver<SessionCommand>& commands, std::uint64_t capacity, BlockPool* spent) {
  if (capacity == 0) capacity = 1;
  MonotonicClock& clock = *s.monotonic;
  // The loop's start: status clock, spectrum, an empty queue reported as running, the loss count as it stands.
  auto last_status = clock.now();
  SpectrumAnalyzer analyzer;
  std::vector<SpectrumChannel> carriers;
  s.shared.queue_fill->store(0.0f);
  report_running(s, 0.0f);
  std::uint64_t previous_dropped = s.shared.dropped->load();
  bool rescue_enabled = true;
  std::uint64_t block_seq = 0;
  SlotDebt slot_debt;
  ChannelWorkers workers(s.worker_stack);
  DecodeTurns turns;
  // A message taken from the queue before its turn, and whether it is a block whose spectrum is computed.
  std::optional<sdr::ReaderMessage> ahead;
  bool ahead_computed = false;
  const auto take_ahead = [&] {
    auto next = blocks.try_recv();
    if (!next) return;
    ahead = std::move(*next);
    if (auto* b = std::get_if<sdr::ReaderMessage::Block>(&ahead->kind)) {
      analyzer.compute(b->samples);
      ahead_computed = true;
    }
  };

  const auto status_step = [&] {
    if (clock.now() - last_status < kStatusEvery) return;
    last_status = clock.now();
    report_running(s, fill_of(blocks.size(), capacity));
    emit_rx_quality(s);
  };
  const auto after_marker = [&](float fill) {
    last_status = clock.now();
    report_running(s, fill);
  };

  for (;;) {
    // Commands first.
    if (auto command = commands.try_recv()) {
      if (auto* m = std::get_if<SessionCommand::SetMonitored>(&command->kind)) {
        if (auto built = update_channels(s, m->channel_ids); !built) return fail_session(s, std::move(built.error()));
      } else if (std::holds_alternative<SessionCommand::Stop>(command->kind)) {
        return finish_decoding(s, &workers);
      }
      continue;  // gain commands belong to the reader
    } else if (command.error() == RecvError::Disconnected) {
      return finish_decoding(s, &workers);
    }

    // The next block (the one taken ahead, if any), or a quiet interval that still runs the housekeeping and
    // status.
    const bool computed = std::exchange(ahead_computed, false);
    auto message = ahead ? RecvResult<sdr::ReaderMessage>(std::move(*std::exchange(ahead, std::nullopt)))
                         : blocks.recv_until(std::chrono::steady_clock::now() + kBlockWait);
    if (!message) {
      if (message.error() == RecvError::Disconnected) return finish_decoding(s, &workers);
      s.steps->channel_housekeeping(s);
      publish(s, s.steps->stats_tick(s, s.shared.dropped->load(), s.shared.overflow->load(), false));
      status_step();
      continue;
    }
    if (auto* seek = std::get_if<sdr::ReaderMessage::Seek>(&message->kind)) {
      if (s.shared.playback) s.shared.playback->decoded_to_end->store(false);
      if (auto r = restart_channels(s, true, seek->position, &workers); !r) return fail_session(s, std::move(r.error()));
      after_marker(fill_of(blocks.size(), capacity));
      continue;
    }
    if (std::holds_alternative<sdr::ReaderMessage::End>(message->kind)) {
      if (auto r = restart_channels(s, false, 0, &workers); !r) return fail_session(s, std::move(r.error()));
      if (s.shared.playback) s.shared.playback->decoded_to_end->store(true);
      after_marker(0.0f);
      continue;
    }

    // The block step.
    sdr::IqBlock& samples = std::get<sdr::ReaderMessage::Block>(message->kind).samples;
    // The replay clock stamps a played-back block with the time at its end.
    if (s.playback_position) s.playback_position->position.fetch_add(samples.size());
    // The block's time.
    const ZonedTime block_time = s.clock->now();
    // The queue's fill, noted with the block.
    const float fill = fill_of(blocks.size(), capacity);
    block_seq += 1;
    note_block(s.stats, fill, *s.shared.input);
    // A recorded file waits for the decoder (its reader blocks on a full queue and loses nothing), so only a
    // live source sheds the rescue: for a file a full queue is how it is paced, not a sign of lag.
    if (!s.shared.playback) rescue_enabled = next_rescue_state(rescue_enabled, fill, s.radio_id);
    for (ChannelState& c : s.channels) c.rescue_allowed = rescue_enabled;
    // The spectrum, and each channel's carrier.
    carriers.clear();
    for (ChannelState& c : s.channels)
      carriers.push_back(SpectrumChannel{c.channel.freq_hz, &c.carrier_measured, &c.carrier_present});
    if (!computed) analyzer.compute(samples);
    spectrum_publish(analyzer, s.center_hz, s.sample_rate, carriers, block_seq, s.radio_id, s.shared.events);
    // One worker per channel. Meanwhile this thread takes the next block, if it is already queued, and computes
    // its spectrum, which would otherwise hold the channels back at its own turn.
    std::vector<Failure> failed;
    if (!s.channels.empty()) {
      const std::span<const std::complex<float>> block(samples);
      const ChannelPass& pass = s.pass;
      workers.prepare(s.channels.size());
      const std::vector<std::size_t> tickets = deal_tickets(turns, s.channels, workers, s.decode_slots, s.decode_cpus, false);
      const std::function<ChannelOutput(std::size_t)> work = [&](std::size_t i) {
        DecodeTurn turn(tickets[i] == kNoTicket ? nullptr : &turns, tickets[i]);
        const ChannelPass in_turn = [&](ChannelState& c, const ZonedTime& now, bool force) {
          return timed_pass(turn, pass, c, now, force);
        };
        return decode_worker_main(s.channels[i], block, block_time, in_turn);
      };
      workers.begin(s.channels.size(), work);
      std::exception_ptr ahead_failed;  // raised only once the workers, which use `work`, are collected
      try {
        take_ahead();
      } catch (...) {
        ahead_failed = std::current_exception();
      }
      auto results = workers.collect();
      if (ahead_failed) std::rethrow_exception(ahead_failed);
      // Outputs in channel order, the failed channels noted.
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (auto* out = std::get_if<ChannelOutput>(&results[i]))
          s.steps->write_outputs(s, s.channels[i].channel.id, s.channels[i].channel.name, *out);
        else
          failed.push_back(Failure{i, std::move(std::get<std::string>(results[i]))});
      }
    }
    if (!failed.empty()) return panic_step(s, std::move(failed));
    // Lost blocks count against the channels that decoded.
    const std::uint64_t dropped = s.shared.dropped->load();
    if (dropped > previous_dropped) {
      const std::uint32_t k = slot_debt.add_lost(dropped - previous_dropped, s.sample_rate);
      for (const ChannelState& c : s.channels)
        if (c.decoded_this_block) count_pass(s, c.channel.id, k);
    }
    // Line counters, statistics, channel housekeeping and status.
    s.steps->reset_line_counters(s, false);
    publish(s, s.steps->stats_tick(s, dropped, s.shared.overflow->load(), false));
    s.steps->channel_housekeeping(s);
    status_step();
    // The block's buffer goes back to the reader.
    if (spent) spent->give(std::move(samples));
    previous_dropped = dropped;
  }
}

}  // namespace orvek::engine
