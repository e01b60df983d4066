// The streaming reader on the model's bulk endpoint: blocks and their generations, commands, the unconsumed
// block limit, stopping, unplugging, and a failing buffer reset.

#include <gtest/gtest.h>

#include <thread>

#include "stream_kit.h"

namespace {

using namespace orvek;
using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;
using usb::TransferErrorKind;

// Each case breaks one precondition of start_stream. The device is moved into the call, so a
// refusal must give back what it held: the model has to end up unclaimed and with no bulk queue
// open.
TEST(StartStream, RefusesWithoutAClaimedInterfaceABulkEndpointOrAFreeQueue) {
  struct Case {
    const char* name;
    std::vector<usb::EndpointDescriptor> endpoints;
    bool claim;
    bool queue_busy;
    RtlSdrError error;
  };
  const Case cases[] = {
      {"unclaimed", {{0x81, 2, 512}}, false, false, RtlSdrError::message("USB interface has not been claimed")},
      {"no 0x81", {{0x82, 2, 512}}, true, false,
       RtlSdrError::message("specified endpoint does not exist on this interface")},
      {"interrupt", {{0x81, 3, 64}}, true, false, RtlSdrError::message("incorrect endpoint type")},
      {"in use", {{0x81, 2, 512}}, true, true,
       RtlSdrError::access({usb::AccessErrorKind::busy, "endpoint already in use", {}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeRtl2832::Options o;
    o.endpoints = c.endpoints;
    Dongle d(o);
    RtlSdrDevice dev = d.open();
    // Dropping the claim after open() leaves an opened device without an interface; the power-down
    // check below is skipped for it.
    if (!c.claim) dev.interface.reset();
    if (c.queue_busy) {
      ASSERT_TRUE(d.chip->open_bulk_queue());
    }
    auto r = RtlSdrDevice::start_stream(std::move(dev));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(d.chip->claimed()) << "the device is released";
    if (c.claim) {
      EXPECT_TRUE(powered_down_last(d.chip->log())) << "and powered down";
    }
    // Here the open queue belongs to the test. It is closed first so that the last check speaks
    // only of a queue start_stream might have left open.
    if (c.queue_busy) d.chip->close_bulk_queue();
    EXPECT_FALSE(d.chip->bulk_queue_open());
  }
}

TEST(Reader, KeepsFifteenTransfersAndHandsOverWhatEachDelivered) {
  Streaming s;
  EXPECT_EQ(s.ep().waiting(), kTransfersInFlight);
  const auto full = bytes(kTransferLength, 1);
  const auto odd = bytes(1001, 2);
  s.ep().deliver(full);
  s.ep().deliver_zero();  // neither a block nor a drop
  s.ep().deliver(odd);    // a short transfer, as it came
  s.settle();
  const auto got = s.drain();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(as_block(got[0]) && as_block(got[1]));
  EXPECT_EQ(as_block(got[0])->bytes, full);
  EXPECT_EQ(as_block(got[1])->bytes, odd);
  EXPECT_EQ(as_block(got[0])->generation, 0u);
  EXPECT_EQ(s.reader->dropped(), 0u);
  // `got` still holds both blocks, so the count falls when a message is received, not when its
  // block is destroyed.
  EXPECT_EQ(s.reader->in_flight(), 0u);
  EXPECT_EQ(s.ep().submitted_total(), kTransfersInFlight + 3) << "each buffer resubmitted once";
}

TEST(Reader, ACommandWhileNobodyReadsQueuesItsRetunedBehindTheBlocks) {
  Streaming s;
  s.ep().deliver(bytes(512, 1));
  s.ep().deliver(bytes(512, 2));
  s.settle();
  // Both blocks are still untaken, so the command must be answered without a consumer. A
  // successful reply carries the new generation, 1 after the initial 0.
  auto reply = s.command(SetCenterFreq{101'000'000});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, StreamReply(1u));
  EXPECT_EQ(s.d.chip->log().size() > 2, true);
  EXPECT_GE(s.ep().cancelled_total(), kTransfersInFlight) << "the stale transfers were flushed";
  // The flush took the waiting transfers away. Block 3 is delivered only once a full set is
  // waiting again, so that it belongs to generation 1.
  s.settle();
  s.ep().deliver(bytes(512, 3));
  s.settle();
  reply = s.command(SetSampleRate{1'024'000});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, StreamReply(2u));
  s.settle();
  const auto got = s.drain();
  // Two blocks of generation 0, Retuned 1, one block of generation 1, Retuned 2: a consumer that
  // reads in order knows which setting each block belongs to.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(as_block(got[0])->generation, 0u);
  EXPECT_EQ(as_block(got[1])->generation, 0u);
  ASSERT_TRUE(as_retuned(got[2]));
  EXPECT_EQ(as_retuned(got[2])->generation, 1u);
  EXPECT_EQ(as_retuned(got[2])->setting, StreamSetting(SetCenterFreq{101'000'000}));
  EXPECT_EQ(as_block(got[3])->generation, 1u);
  EXPECT_EQ(as_block(got[3])->bytes, bytes(512, 3));
  ASSERT_TRUE(as_retuned(got[4]));
  EXPECT_EQ(as_retuned(got[4])->generation, 2u);
}

TEST(Reader, EveryCommandFlushesAppliesAndResetsTheEndpointBuffer) {
  Streaming s;
  ASSERT_TRUE(s.command(SetTunerGain{TunerGain::manual(297)}));
  // Streaming cleared the log after starting, so entry 0 is the command's own first transfer.
  const auto log = s.d.chip->log();
  ASSERT_GE(log.size(), 4u);
  // repeater on ... the tuner ... repeater off, then the buffer reset's two writes
  EXPECT_EQ(log[0].setup.index, 0x0011);
  EXPECT_EQ(log[0].data, std::vector<std::uint8_t>{0x18});
  // Being the last two entries, these also show that nothing follows the reset.
  const auto& a = log[log.size() - 2];
  const auto& b = log[log.size() - 1];
  EXPECT_EQ(std::tuple(a.setup.value, a.setup.index, a.data), std::tuple(0x2148, 0x0110, std::vector<std::uint8_t>{0x10, 0x02}));
  EXPECT_EQ(std::tuple(b.setup.value, b.setup.index, b.data), std::tuple(0x2148, 0x0110, std::vector<std::uint8_t>{0x00, 0x00}));
}

TEST(Reader, AFailedGainCommandRepliesItsErrorAndStreamingGoesOn) {
  Streaming s;
  s.d.chip->fail_at(1, {TransferErrorKind::stall});  // the repeater's check read; the tuner is never reached
  auto reply = s.command(SetTunerGain{TunerGain::manual(100)});
  ASSERT_TRUE(reply);
  // There are two layers: the outer result says only that an answer arrived, and the StreamReply
  // inside holds the command's error.
  EXPECT_EQ(*reply, StreamReply(std::unexpected(RtlSdrError::transfer({TransferErrorKind::stall}))));
  EXPECT_EQ(s.d.chip->log().size(), 2u) << "no repeater off, no buffer reset";
  s.settle();
  s.ep().deliver(bytes(64, 9));
  s.settle();
  const auto got = s.drain();
  ASSERT_EQ(got.size(), 1u) << "no Retuned";
  ASSERT_TRUE(as_block(got[0]));
  EXPECT_EQ(as_block(got[0])->generation, 0u);
  ASSERT_TRUE(s.command(SetCenterFreq{100'000'000}));
  s.settle();  // the reply comes before the Retuned message is queued
  const auto after = s.drain();
  ASSERT_FALSE(after.empty());
  ASSERT_TRUE(as_retuned(after[0]));
  EXPECT_EQ(as_retuned(after[0])->generation, 1u) << "the failure took no generation";
}

TEST(Reader, ThirtyUntakenBlocksThenEveryFurtherOneIsDroppedAndCounted) {
  Streaming s;
  for (int i = 0; i < 35; ++i) s.ep().deliver(bytes(256, static_cast<std::uint8_t>(i)));
  s.settle();
  EXPECT_EQ(s.reader->in_flight(), 30u);
  EXPECT_EQ(s.reader->dropped(), 5u);
  auto first = s.reader->try_recv();
  ASSERT_TRUE(first && as_block(*first));
  EXPECT_EQ(as_block(*first)->bytes, bytes(256, 0)) << "the oldest are kept";
  // One was taken, so 29 are held: block 100 makes 30 again and block 101 becomes drop number 6.
  s.ep().deliver(bytes(256, 100));
  s.ep().deliver(bytes(256, 101));
  s.settle();
  EXPECT_EQ(s.reader->in_flight(), 30u);
  EXPECT_EQ(s.reader->dropped(), 6u) << "taking one let exactly one through";
  const auto rest = s.drain();
  ASSERT_EQ(rest.size(), 30u);
  // Block 0 was taken above, so blocks 1 to 29 sit at positions 0 to 28 and block 100 follows at
  // 29.
  EXPECT_EQ(as_block(rest[28])->bytes, bytes(256, 29));
  EXPECT_EQ(as_block(rest[29])->bytes, bytes(256, 100));
  EXPECT_EQ(s.reader->in_flight(), 0u);
}

TEST(Reader, AStopEndsItWithTheFlagSetAndTheDonglePoweredDown) {
  Streaming s;
  s.reader->stop_flag()->store(true);
  // The checks below do not wait any further, so power-down, release and the return of the
  // transfers must be done before finished() turns true.
  ASSERT_TRUE(eventually([&] { return s.reader->finished(); }));
  EXPECT_TRUE(s.reader->stopped());
  EXPECT_TRUE(powered_down_last(s.d.chip->log()));
  EXPECT_EQ(s.ep().waiting(), 0u) << "every transfer came back";
  EXPECT_FALSE(s.d.chip->bulk_queue_open());
  EXPECT_FALSE(s.d.chip->claimed());
  EXPECT_FALSE(s.command(SetCenterFreq{1})) << "nobody answers any more";
}

TEST(Reader, UnpluggingDeliversTheErrorThenNothing) {
  Streaming s;
  s.ep().deliver(bytes(128, 1));
  s.ep().disconnect();
  ASSERT_TRUE(eventually([&] { return s.reader->finished(); }));
  EXPECT_TRUE(s.reader->stopped());
  // Drained only after the reader finished, so that no message can still be on its way and the
  // closing try_recv shows the error was sent once.
  const auto got = s.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(as_block(got[0]));
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error(), RtlSdrError::transfer({TransferErrorKind::disconnected}));
  EXPECT_EQ(got[1].error().text(), "device disconnected");
  EXPECT_FALSE(s.reader->try_recv());
}

TEST(Reader, AFailedBufferResetRepliesAndEndsTheReader) {
  // The reset's first write comes right after the frequency change: find it on a twin dongle.
  std::size_t reset_at = 0;
  {
    Streaming twin;
    ASSERT_TRUE(twin.command(SetCenterFreq{120'000'000}));
    // The command's last two transfers are the reset writes, so size - 2 is the index of the
    // first. The log began empty, so the same index fits fail_at on a second dongle given the same
    // command.
    reset_at = twin.d.chip->log().size() - 2;
  }
  Streaming s;
  s.d.chip->fail_at(reset_at, {TransferErrorKind::stall});
  auto reply = s.command(SetCenterFreq{120'000'000});
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().text(), "failed to reset buffer after reconfiguration: endpoint stalled");
  ASSERT_TRUE(eventually([&] { return s.reader->finished(); }));
  EXPECT_TRUE(s.reader->stopped());
  // A failed gain command leaves the reader running, but a failed reset ends it. The error travels
  // in the reply alone; the message queue gets nothing.
  EXPECT_TRUE(s.drain().empty()) << "no Retuned";
  EXPECT_TRUE(powered_down_last(s.d.chip->log()));
}

TEST(Reader, DroppingTheHandleDuringACommandLetsTheCommandFinishFirst) {
  Streaming s;
  s.d.chip->pause_at(3);  // inside the tuning
  Bounded<StreamReply> reply(1);
  ASSERT_TRUE(s.reader->commands().try_send(StreamCommand{std::move(reply.sender), SetCenterFreq{99'000'000}}));
  // The handle is dropped only once the command is under way; before that the stop could win and
  // the command might not run.
  ASSERT_TRUE(s.d.chip->wait_paused(kPatience));
  // Fetched now because s.reader is empty after the reset and can no longer be asked.
  auto stop = s.reader->stop_flag();
  // Runs on its own thread so this one stays free to call resume(): a reset that waits for the
  // paused reader here would never return.
  std::thread dropper([&] { s.reader.reset(); });
  // The stop has to be requested while the command is still paused, or the test would not show
  // which of the two wins.
  ASSERT_TRUE(eventually([&] { return stop->load(); }));
  s.d.chip->resume();
  dropper.join();
  auto r = reply.receiver.recv();
  ASSERT_TRUE(r) << "answered";
  EXPECT_EQ(*r, StreamReply(1u));
  EXPECT_TRUE(powered_down_last(s.d.chip->log()));
  EXPECT_FALSE(s.d.chip->claimed());
}

}  // namespace
