// Streaming over the real libusb: bulk URBs completed from the model's endpoint, a command's cancellations and
// the exit's answered by DISCARDURB, and the RTL-SDR source reading whole blocks through it all.

#include <gtest/gtest.h>

#include "../stream_kit.h"
#include "rtlsdr_driver/platform/libusb_backend.h"
#include "sdr/rtlsdr.h"
#include "testbed.h"
#include "usbfs_chip.h"

namespace {

using namespace orvek;
using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;

// One faked dongle on a testbed, its device node answered by a model with a locked tuner.
struct OneDongle {
  // Members initialise in declaration order, so faked, bed and chip exist when node's initialiser
  // runs. Its comma expression adds the dongle to the testbed first, then locks the tuner, and
  // attaches the chip to the device node last.
  OneDongle() : chip(fake::FakeRtl2832::create()), node((bed.add(faked), chip->tuner().set_locked(true), bed.attach(faked, chip))) {}
  FakedDongle faked;
  Testbed bed;
  std::shared_ptr<fake::FakeRtl2832> chip;
  UsbfsChip& node;
};

// Follows one stream through its life: full, short and empty transfers, a retune in the middle,
// then the shutdown with its cleanup.
TEST(UmockdevStream, TheReaderStreamsRetunesAndEndsOverUsbfs) {
  OneDongle one;
  auto& chip = one.chip;
  UsbfsChip& node = one.node;
  auto dev = RtlSdrDevice::open("00000001");
  ASSERT_TRUE(dev) << dev.error().text();
  auto reader = RtlSdrDevice::start_stream(std::move(*dev));
  ASSERT_TRUE(reader) << reader.error().text();
  ASSERT_TRUE(chip->bulk().wait_settled(kTransfersInFlight, kPatience)) << "15 bulk URBs submitted";

  chip->bulk().deliver(bytes(kTransferLength, 3));
  chip->bulk().deliver(bytes(777, 4));  // short
  chip->bulk().deliver_zero();
  // Settling at the full count again shows that the three completed URBs, the empty one included,
  // were submitted anew.
  ASSERT_TRUE(chip->bulk().wait_settled(kTransfersInFlight, kPatience));
  std::vector<StreamMessage> got;
  // The messages arrive from the reader in their own time, so each poll drains what is there and
  // got keeps growing until both are in.
  ASSERT_TRUE(eventually([&] {
    while (auto m = reader->try_recv()) got.push_back(std::move(*m));
    return got.size() >= 2;
  }));
  // Three transfers completed but only two messages came: the zero-length one yields no block.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(as_block(got[0])->bytes, bytes(kTransferLength, 3));
  EXPECT_EQ(as_block(got[1])->bytes, bytes(777, 4));

  // counts() returns a copy, so indexing it gives 0 for an ioctl not seen yet and leaves the
  // node's own map alone. The difference taken later covers only the retune.
  const int discards_before = node.counts()["DISCARDURB"];
  Bounded<StreamReply> reply(1);
  ASSERT_TRUE(reader->commands().try_send(StreamCommand{std::move(reply.sender), SetCenterFreq{160'000'000}}));
  auto r = reply.receiver.recv();
  ASSERT_TRUE(r && *r);
  // The reply holds 1, the same number that the first block after the retune carries as its
  // generation.
  EXPECT_EQ(**r, 1u);
  EXPECT_EQ(node.counts()["DISCARDURB"] - discards_before, static_cast<int>(kTransfersInFlight))
      << "the command cancelled every waiting URB";
  ASSERT_TRUE(chip->bulk().wait_settled(kTransfersInFlight, kPatience)) << "and resubmitted them";
  chip->bulk().deliver(bytes(512, 5));
  ASSERT_TRUE(chip->bulk().wait_settled(kTransfersInFlight, kPatience));
  got.clear();
  ASSERT_TRUE(eventually([&] {
    while (auto m = reader->try_recv()) got.push_back(std::move(*m));
    return got.size() >= 2;
  }));
  // The retune notice must come ahead of the first block of the new generation, so a consumer
  // knows where the old samples end.
  ASSERT_TRUE(as_retuned(got[0]));
  EXPECT_EQ(as_block(got[1])->generation, 1u);

  // A fresh baseline keeps the retune's cancellations out of the count for the exit.
  const int discards_mid = node.counts()["DISCARDURB"];
  // The flag is set before the reader is dropped, so that the join below finds a thread already
  // told to stop.
  reader.value().stop_flag()->store(true);
  reader = std::unexpected(RtlSdrError::message("dropped"));  // joins the reader
  EXPECT_EQ(node.counts()["DISCARDURB"] - discards_mid, static_cast<int>(kTransfersInFlight)) << "the exit cancelled them";
  EXPECT_EQ(node.outstanding(), 0u) << "every URB was reaped";
  EXPECT_TRUE(node.claimed().empty());
  EXPECT_TRUE(powered_down_last(chip->log()));
}

// Runs the same faked dongle one layer higher, through the source that the radio configuration
// opens, from first samples to release.
TEST(UmockdevStream, TheSourceReadsWholeBlocksOverTheRealLibusb) {
  OneDongle one;
  auto& chip = one.chip;
  UsbfsChip& node = one.node;
  config::RadioConfig radio;
  radio.device.kind = config::DeviceSelector::RtlSdr{"00000001"};
  radio.center_hz = 150'000'000;
  radio.sample_rate = 2'048'000;
  radio.gain.kind = config::GainConfig::RtlSdr{{config::RtlGain::Auto{}}, false, false};
  rtlsdr::platform::LibusbBackend usb;
  FakeMonotonicClock clock;
  auto source = sdr::open_rtl_sdr(radio, usb, clock);
  ASSERT_TRUE(source) << source.error().message;
  ASSERT_TRUE(chip->bulk().wait_settled(kTransfersInFlight, kPatience));
  std::vector<std::uint8_t> full(kTransferLength, 255);
  chip->bulk().deliver(full);
  chip->bulk().deliver(full);
  ASSERT_TRUE(chip->bulk().wait_settled(kTransfersInFlight, kPatience));
  sdr::IqBlock block;
  // Both transfers must have reached the reader before the read, so that read_chunk has its data
  // waiting.
  ASSERT_TRUE(eventually([&] { return (*source)->reader().in_flight() == 2; }));
  auto r = (*source)->read_chunk(block);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(block.size(), sdr::kBlockSamples);
  EXPECT_EQ(block.back(), sdr::Iq(1.0f, 1.0f));
  // The source was opened with automatic gain; this switches it to manual while the stream is
  // running.
  ASSERT_TRUE((*source)->set_gain({sdr::SourceGain::Rtl{{config::RtlGain::ManualDb{29.7f}}}}));
  EXPECT_EQ((*source)->gain_steps(), sdr::GainSteps{sdr::GainSteps::TunerSteps{(*source)->gains()}});
  // Destroys the source while the node still exists, so the checks below see what the shutdown
  // left behind.
  source->reset();
  EXPECT_TRUE(node.claimed().empty());
  EXPECT_EQ(node.outstanding(), 0u);
  EXPECT_TRUE(powered_down_last(chip->log()));
}

}  // namespace
