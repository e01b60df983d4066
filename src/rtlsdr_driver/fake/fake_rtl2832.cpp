/*
 * Plays the dongle for the driver: a claimed interface passes control transfers to
 * FakeRtl2832::control(), which applies pauses, injected failures and short reads by log position
 * and lets answer() decode the request into register, EEPROM or tuner accesses. Bulk transfers go
 * through a queue object that keeps one slot per submission until the endpoint's callback has
 * filled in the result and the reader has taken it. The log and the chip registers share the
 * chip's mutex, while the bulk queue and the endpoint have locks of their own. FakeBus finds a
 * chip by its bus position.
 */
#include "rtlsdr_driver/fake/fake_rtl2832.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>

namespace orvek::rtlsdr::fake {

namespace {

constexpr std::uint8_t kEepromAddr = 0xa0;
constexpr std::uint8_t kI2cBlock = 6;

// Bit i moves to bit 7 - i, so 0x69 (01101001) becomes 0x96 (10010110). Reversing twice restores
// the value.
std::uint8_t reverse_bits(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

const usb::TransferError kStall{usb::TransferErrorKind::stall, 0};

// Transfers on the model's endpoint 0x81, taken back in submission order.
class FakeBulkQueue final : public usb::BulkInQueue {
 public:
  // The slots live in a shared State because each endpoint callback keeps its own reference to it.
  // A callback that is just leaving its lock can then outlast the queue object.
  explicit FakeBulkQueue(std::shared_ptr<FakeRtl2832> chip) : chip_(std::move(chip)), state_(std::make_shared<State>()) {}
  ~FakeBulkQueue() override {
    cancel_all();
    std::unique_lock lock(state_->mutex);
    // cancel_all() cannot reach a transfer that another thread is completing at this moment,
    // because the endpoint no longer lists it. Its callback is still on the way, so wait until
    // every slot has a result.
    state_->changed.wait(lock, [&] {
      return std::all_of(state_->slots.begin(), state_->slots.end(), [](const Slot& s) { return s.result.has_value(); });
    });
    lock.unlock();
    // Given back last, so another queue can open only when no transfer of this one is outstanding.
    chip_->close_bulk_queue();
  }

  std::expected<void, usb::TransferError> submit(std::size_t tag, std::span<std::uint8_t> buffer) override {
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(state_->mutex);
      seq = state_->next_seq++;
      // The slot must exist before the endpoint sees the transfer, since the callback may run
      // inside that call. The endpoint's id is not known yet, so the callback finds its slot by
      // seq.
      state_->slots.push_back({tag, seq, 0, std::nullopt});
    }
    const std::uint64_t id = chip_->bulk().submit(buffer, [st = state_, seq](FakeBulkEndpoint::Result r) {
      std::lock_guard lock(st->mutex);
      for (auto& s : st->slots)
        if (s.seq == seq) s.result = r;
      st->changed.notify_all();
    });
    // Search again instead of keeping a reference: the transfer may have completed and its slot
    // been taken by another thread in the meantime.
    std::lock_guard lock(state_->mutex);
    for (auto& s : state_->slots)
      if (s.seq == seq) s.id = id;
    return {};
  }

  std::optional<usb::BulkCompletion> wait_oldest(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    // An empty queue returns at once instead of using up the timeout. The caller gets the same
    // empty result as for a timeout and can tell them apart with submitted().
    if (state_->slots.empty()) return std::nullopt;
    // Only the front slot counts: if the second transfer finishes first, it stays in the queue
    // until the first has been taken. The condition reads front() on each wake, so only one thread
    // at a time may take completions.
    if (!state_->changed.wait_for(lock, timeout, [&] { return state_->slots.front().result.has_value(); }))
      return std::nullopt;
    usb::BulkCompletion c{state_->slots.front().tag, *state_->slots.front().result};
    state_->slots.pop_front();
    return c;
  }

  void cancel_all() override {
    // The ids are copied out because cancel() runs the callback, which locks the same mutex;
    // cancelling inside the lock would deadlock. Cancelled slots stay queued and come out of
    // wait_oldest() like other completions.
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& s : state_->slots)
        if (!s.result) ids.push_back(s.id);
    }
    for (auto id : ids) chip_->bulk().cancel(id);
  }

  std::size_t submitted() const override {
    std::lock_guard lock(state_->mutex);
    // Includes transfers that have finished but have not been taken yet.
    return state_->slots.size();
  }

 private:
  struct Slot {
    std::size_t tag;
    std::uint64_t seq;
    std::uint64_t id;
    std::optional<FakeBulkEndpoint::Result> result;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Slot> slots;
    std::uint64_t next_seq = 0;
  };
  std::shared_ptr<FakeRtl2832> chip_;
  std::shared_ptr<State> state_;
};

class FakeInterface final : public usb::Interface {
 public:
  explicit FakeInterface(std::shared_ptr<FakeRtl2832> chip) : chip_(std::move(chip)) {}
  // The claim ends with the interface object. A bulk queue holds the chip itself, not the
  // interface, so it may live longer.
  ~FakeInterface() override { chip_->release_interface(); }

  std::expected<std::size_t, usb::TransferError> control_out(const usb::ControlSetup& setup,
                                                             std::span<const std::uint8_t> data,
                                                             std::chrono::milliseconds timeout) override {
    // control() takes a writable span because it also serves reads, so the constant bytes are
    // copied first.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    return chip_->control(setup, copy, timeout);
  }

  std::expected<std::size_t, usb::TransferError> control_in(const usb::ControlSetup& setup,
                                                            std::span<std::uint8_t> buffer,
                                                            std::chrono::milliseconds timeout) override {
    return chip_->control(setup, buffer, timeout);
  }

  std::vector<usb::EndpointDescriptor> endpoints() const override { return chip_->endpoints(); }

  std::expected<std::unique_ptr<usb::BulkInQueue>, usb::AccessError> open_bulk_in(std::uint8_t address) override {
    if (address != 0x81) return std::unexpected(usb::AccessError{usb::AccessErrorKind::not_found, "no such endpoint", {}});
    // Reserves the endpoint; the queue's destructor gives it back.
    if (!chip_->open_bulk_queue())
      return std::unexpected(usb::AccessError{usb::AccessErrorKind::busy, "endpoint already in use", {}});
    return std::make_unique<FakeBulkQueue>(chip_);
  }

 private:
  std::shared_ptr<FakeRtl2832> chip_;
};

}  // namespace

// ---- R82xxSlave ----

R82xxSlave::R82xxSlave(std::uint8_t i2c_addr) : address_(i2c_addr) {}

void R82xxSlave::set_locked(bool locked) {
  regs_[2] = static_cast<std::uint8_t>((regs_[2] & ~0x40) | (locked ? 0x40 : 0));
}

void R82xxSlave::set_cal_code(std::uint8_t code) {
  regs_[4] = static_cast<std::uint8_t>((regs_[4] & 0xf0) | (code & 0x0f));
}

void R82xxSlave::set_vco_fine_tune(std::uint8_t v) {
  // Changes bits 4 and 5 only, so the calibration code in the low four bits survives: v = 2 sets
  // 0x20.
  regs_[4] = static_cast<std::uint8_t>((regs_[4] & ~0x30) | ((v & 3) << 4));
}

void R82xxSlave::set_gain_status(std::uint8_t lna, std::uint8_t mix) {
  // The mixer value takes the high half: lna 3 and mix 5 give 0x53.
  regs_[3] = static_cast<std::uint8_t>((mix & 0x0f) << 4 | (lna & 0x0f));
}

// Replaces codes still waiting from an earlier call.
void R82xxSlave::queue_cal_codes(std::vector<std::uint8_t> codes) { cal_codes_.assign(codes.begin(), codes.end()); }

// The first byte selects a register and the rest go to consecutive registers from there. An
// address byte alone only sets the pointer for a following read.
bool R82xxSlave::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  const std::uint8_t start = bytes[0];
  // Checked before anything changes, so a refused write leaves no trace. From 0x1e two values fit
  // (30 + 3 - 1 = 32), three do not.
  if (start + bytes.size() - 1 > regs_.size()) return false;
  pointer_ = start;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto r = static_cast<std::uint8_t>(start + i - 1);
    // Writes to the status registers are accepted but have no effect on their contents.
    if (r >= 0x05) regs_[r] = bytes[i];
    // After a burst this holds its last register, so a burst that passes over 0x0b and goes on
    // does not count as starting a calibration.
    last_written_ = r;
  }
  return true;
}

void R82xxSlave::read(std::span<std::uint8_t> out) {
  // Only a read that starts at register 0 is a status read. Reading does not move pointer_, so
  // repeated reads start at the same register.
  if (pointer_ == 0) {
    ++status_reads_;
    // The calibration code appears once the calibration that register 0x0b started has run.
    if (last_written_ == 0x0b && !cal_codes_.empty()) {
      set_cal_code(cal_codes_.front());
      cal_codes_.pop_front();
    }
    // In this mode each status read decides the lock anew and clears it unless 0x12 was the last
    // register written.
    if (lock_on_retry_) set_locked(last_written_ == 0x12);
    // One write affects one status read. After a write to 0x12 the first read shows locked and a
    // second one, with no write between, shows unlocked.
    last_written_.reset();
  }
  // Runs past the end wrap around: four bytes from 0x1e come from 0x1e, 0x1f, 0x00 and 0x01.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = reverse_bits(regs_[(pointer_ + i) % regs_.size()]);
}

// ---- FakeRtl2832 ----

std::vector<std::uint8_t> FakeRtl2832::string_descriptor(std::u16string_view text) {
  // The length byte counts the two header bytes and two per UTF-16 unit: "Realtek" gives 2 + 2 * 7
  // = 16. It has to fit in a byte, so the text may have at most 126 units.
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char16_t c : text) {
    d.push_back(static_cast<std::uint8_t>(c & 0xff));
    d.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return d;
}

FakeRtl2832::FakeRtl2832(Options options)
    : descriptor_(options.descriptor), strings_(std::move(options.strings)), endpoints_(std::move(options.endpoints)) {
  if (options.tuner_addr) {
    tuner_.emplace(*options.tuner_addr);
    // tuner_id is the value as seen on the bus, and read() reverses bits. Storing 0x69 reversed,
    // as 0x96, makes the bus show 0x69 again.
    tuner_->set_status(0, reverse_bits(options.tuner_id));
  }
}

std::shared_ptr<FakeRtl2832> FakeRtl2832::create(Options options) {
  // The constructor is private, which rules out std::make_shared. Shared ownership is required
  // because claim_interface() calls shared_from_this().
  return std::shared_ptr<FakeRtl2832>(new FakeRtl2832(std::move(options)));
}

usb::DeviceDescriptor FakeRtl2832::descriptor() const { return descriptor_; }

std::expected<std::vector<std::uint8_t>, usb::TransferError> FakeRtl2832::string_descriptor(std::uint8_t index,
                                                                                          std::uint16_t lang_id) {
  // 255 is the largest length a descriptor's length byte can state.
  std::vector<std::uint8_t> buf(255);
  // Goes through control(), so it takes a log position and injected failures and short reads apply
  // to it. The language id is logged, but answer() does not look at it.
  auto n = control({0x80, 6, static_cast<std::uint16_t>(0x0300 | index), lang_id}, buf, std::chrono::milliseconds(1000));
  if (!n) return std::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

std::expected<std::shared_ptr<usb::Interface>, usb::AccessError> FakeRtl2832::claim_interface(std::uint8_t number) {
  std::lock_guard lock(mutex_);
  // A set claim error is reported on each later call and comes before the check of the interface
  // number.
  if (claim_error_) return std::unexpected(*claim_error_);
  if (number != 0) return std::unexpected(usb::AccessError{usb::AccessErrorKind::not_found, "no such interface", {}});
  claimed_ = true;
  return std::make_shared<FakeInterface>(shared_from_this());
}

void FakeRtl2832::fail_claim(usb::AccessError e) {
  std::lock_guard lock(mutex_);
  claim_error_ = std::move(e);
}

bool FakeRtl2832::claimed() const {
  std::lock_guard lock(mutex_);
  return claimed_;
}

void FakeRtl2832::release_interface() {
  std::lock_guard lock(mutex_);
  claimed_ = false;
}

std::expected<std::size_t, usb::TransferError> FakeRtl2832::control(const usb::ControlSetup& setup,
                                                                    std::span<std::uint8_t> data,
                                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The log size is the position this transfer is about to get.
  if (pause_at_ && *pause_at_ == log_.size()) {
    // Cleared before waiting, so the pause happens once.
    pause_at_.reset();
    paused_ = true;
    pause_changed_.notify_all();
    // The wait releases the mutex, so the test can inspect the chip, read the log and call
    // resume(). The paused transfer is not in the log yet.
    pause_changed_.wait(lock, [&] { return !paused_; });
  }
  Transfer t{setup, {}, data.size(), timeout, std::nullopt};
  // Taken after the pause, because the log may have grown or been cleared during it.
  const std::size_t index = log_.size();
  const bool in = t.in();
  if (!in) t.data.assign(data.begin(), data.end());

  // An injected failure skips answer(), so a failed write changes no register. It is still logged
  // and therefore uses up its position.
  if (auto f = failures_.find(index); f != failures_.end()) {
    t.error = f->second;
    if (in) t.data.clear();
    log_.push_back(std::move(t));
    return std::unexpected(f->second);
  }

  // answer() works on a copy: a stall leaves the caller's buffer untouched, and a short read
  // changes only the bytes it reports.
  std::vector<std::uint8_t> answer_buf(data.begin(), data.end());
  auto r = answer(setup, answer_buf);
  if (!r) {
    t.error = r.error();
    log_.push_back(std::move(t));
    return r;
  }
  std::size_t n = *r;
  if (in) {
    // The minimum means an injected count can shorten an answer but not lengthen it.
    if (auto s = short_reads_.find(index); s != short_reads_.end()) n = std::min(n, s->second);
    std::copy_n(answer_buf.begin(), n, data.begin());
    t.data.assign(answer_buf.begin(), answer_buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  log_.push_back(std::move(t));
  return n;
}

std::expected<std::size_t, usb::TransferError> FakeRtl2832::answer(const usb::ControlSetup& setup,
                                                                   std::span<std::uint8_t> data) {
  const bool in = (setup.request_type & 0x80) != 0;
  if (setup.request_type == 0x80 && setup.request == 6) {  // GET_DESCRIPTOR
    auto it = strings_.find(static_cast<std::uint8_t>(setup.value & 0xff));
    // The high byte of the value is the descriptor type; only type 3, string, is served here.
    if ((setup.value >> 8) != 3 || it == strings_.end()) return std::unexpected(kStall);
    const std::size_t n = std::min(data.size(), it->second.size());
    std::copy_n(it->second.begin(), n, data.begin());
    return n;
  }
  // The mask drops the direction bit, leaving vendor requests addressed to the device, in either
  // direction.
  if ((setup.request_type & 0x7f) != 0x40 || setup.request != 0) return std::unexpected(kStall);
  const bool write = (setup.index & 0x10) != 0;
  // The write bit must agree with the transfer's direction. Request type 0x40 with index 0x0210 is
  // a valid write to block 2; the same index with 0xc0 stalls.
  if (write == in) return std::unexpected(kStall);

  if (setup.index >= 0x100) {
    const std::uint8_t block = static_cast<std::uint8_t>(setup.index >> 8);
    // Apart from the write bit 0x10, the low byte must be zero.
    if ((setup.index & 0xef) != 0) return std::unexpected(kStall);
    if (block == kI2cBlock) return i2c(write, setup.value, data);
    if (block != 1 && block != 2) return std::unexpected(kStall);
    for (std::size_t i = 0; i < data.size(); ++i) {
      // The cast wraps the address at 16 bits, so the byte after 0xffff goes to 0x0000 of the same
      // block and does not spill into the block number.
      const std::uint32_t key = std::uint32_t{block} << 16 | static_cast<std::uint16_t>(setup.value + i);
      // A register that was not set reads as 0, and reading it adds no entry.
      if (write) block_regs_[key] = data[i];
      else data[i] = block_regs_.contains(key) ? block_regs_[key] : 0;
    }
    return data.size();
  }

  // Value 0x0120 with index 0x11 passes: a write to page 1, register 0x01, stored under key 0x101.
  if ((setup.value & 0xff) != 0x20 || (setup.index & 0xe0) != 0) return std::unexpected(kStall);
  const std::uint8_t page = setup.index & 0x0f;
  const std::uint8_t addr = static_cast<std::uint8_t>(setup.value >> 8);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The inner cast wraps within the page: after register 0xff comes 0x00 of the same page.
    const auto key = static_cast<std::uint16_t>(page << 8 | static_cast<std::uint8_t>(addr + i));
    if (write) demod_regs_[key] = data[i];
    else data[i] = demod_regs_.contains(key) ? demod_regs_[key] : 0;
  }
  return data.size();
}

std::expected<std::size_t, usb::TransferError> FakeRtl2832::i2c(bool write, std::uint16_t addr,
                                                                std::span<std::uint8_t> data) {
  if (addr == kEepromAddr) {
    if (write) {
      if (data.empty()) return 0;
      // The first byte is the memory address and the rest is stored from there. Reads continue
      // from the pointer, so a one-byte write followed by a read fetches from a chosen address.
      eeprom_pointer_ = data[0];
      // The pointer is 8 bits wide and wraps from 0xff to 0, which keeps it inside the 256 bytes.
      for (std::size_t i = 1; i < data.size(); ++i) eeprom_[eeprom_pointer_++] = data[i];
    } else {
      for (auto& b : data) b = eeprom_[eeprom_pointer_++];
    }
    return data.size();
  }
  // Key 0x101 is page 1, register 0x01. With its bit 0x08 off, the tuner's address stalls as if no
  // device were there.
  const bool repeater = demod_regs_.contains(0x101) && (demod_regs_[0x101] & 0x08) != 0;
  if (tuner_ && repeater && addr == tuner_->address()) {
    if (write) {
      if (!tuner_->write(data)) return std::unexpected(kStall);
    } else {
      tuner_->read(data);
    }
    return data.size();
  }
  // Nobody acknowledged the address.
  return std::unexpected(kStall);
}

void FakeRtl2832::fail_at(std::size_t index, usb::TransferError error) {
  std::lock_guard lock(mutex_);
  failures_[index] = error;
}

void FakeRtl2832::pause_at(std::size_t index) {
  std::lock_guard lock(mutex_);
  pause_at_ = index;
}

bool FakeRtl2832::wait_paused(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns at once if a transfer is already paused, and false when the limit passes first.
  return pause_changed_.wait_for(lock, limit, [&] { return paused_; });
}

void FakeRtl2832::resume() {
  std::lock_guard lock(mutex_);
  // Only lets go a transfer that is waiting now; a pause still ahead stays set.
  paused_ = false;
  pause_changed_.notify_all();
}

void FakeRtl2832::short_read_at(std::size_t index, std::size_t count) {
  std::lock_guard lock(mutex_);
  short_reads_[index] = count;
}

std::vector<Transfer> FakeRtl2832::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeRtl2832::transfer_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

void FakeRtl2832::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  // Positions start again at 0, so failures and short reads tied to the old ones must go too. A
  // pending pause is kept and then counts in the new log.
  failures_.clear();
  short_reads_.clear();
}

std::uint8_t FakeRtl2832::block_reg(std::uint8_t block, std::uint16_t addr) const {
  std::lock_guard lock(mutex_);
  auto it = block_regs_.find(std::uint32_t{block} << 16 | addr);
  return it == block_regs_.end() ? 0 : it->second;
}

void FakeRtl2832::set_block_reg(std::uint8_t block, std::uint16_t addr, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  // Sets the register directly, without a log entry.
  block_regs_[std::uint32_t{block} << 16 | addr] = value;
}

std::uint8_t FakeRtl2832::demod_reg(std::uint8_t page, std::uint8_t addr) const {
  std::lock_guard lock(mutex_);
  auto it = demod_regs_.find(static_cast<std::uint16_t>(page << 8 | addr));
  return it == demod_regs_.end() ? 0 : it->second;
}

void FakeRtl2832::set_demod_reg(std::uint8_t page, std::uint8_t addr, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  demod_regs_[static_cast<std::uint16_t>(page << 8 | addr)] = value;
}

bool FakeRtl2832::repeater_on() const { return (demod_reg(1, 0x01) & 0x08) != 0; }

// Takes no lock of its own, because block_reg() locks the mutex on each call and it is not
// recursive.
std::optional<bool> FakeRtl2832::gpio_output(std::uint8_t pin) const {
  const auto mask = static_cast<std::uint8_t>(1u << pin);
  // A pin counts as an output when its bit is clear in 0x3004 and set in 0x3003; its level is then
  // its bit in 0x3001. Pin 3 uses mask 0x08. A pin from 8 to 31 gives mask 0 and so an empty
  // result.
  const bool output = (block_reg(2, 0x3004) & mask) == 0 && (block_reg(2, 0x3003) & mask) != 0;
  if (!output) return std::nullopt;
  return (block_reg(2, 0x3001) & mask) != 0;
}

std::array<std::uint8_t, 256> FakeRtl2832::eeprom() const {
  std::lock_guard lock(mutex_);
  return eeprom_;
}

void FakeRtl2832::set_eeprom(std::size_t addr, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for addresses of 256 and above.
  eeprom_.at(addr) = value;
}

R82xxSlave& FakeRtl2832::tuner() {
  if (!tuner_) throw std::logic_error("the fake has no tuner");
  return *tuner_;
}

const R82xxSlave& FakeRtl2832::tuner() const {
  if (!tuner_) throw std::logic_error("the fake has no tuner");
  return *tuner_;
}

bool FakeRtl2832::open_bulk_queue() {
  std::lock_guard lock(mutex_);
  // Test and set happen under one lock, so of two simultaneous callers only one succeeds.
  if (bulk_open_) return false;
  bulk_open_ = true;
  return true;
}

void FakeRtl2832::close_bulk_queue() {
  std::lock_guard lock(mutex_);
  bulk_open_ = false;
}

bool FakeRtl2832::bulk_queue_open() const {
  std::lock_guard lock(mutex_);
  return bulk_open_;
}

// ---- FakeBus ----

void FakeBus::add(usb::DeviceInfo info, std::shared_ptr<FakeRtl2832> chip) {
  devices_.emplace_back(std::move(info), std::move(chip));
}

std::expected<std::vector<usb::DeviceInfo>, usb::AccessError> FakeBus::list_devices() {
  if (list_error_) return std::unexpected(*list_error_);
  std::vector<usb::DeviceInfo> out;
  for (const auto& d : devices_) out.push_back(d.first);
  return out;
}

std::expected<std::shared_ptr<usb::Device>, usb::AccessError> FakeBus::open(const usb::DeviceInfo& info) {
  if (open_error_) return std::unexpected(*open_error_);
  for (const auto& d : devices_) {
    // Only the bus position is compared, other fields of info are ignored; if two entries share a
    // position, the one added first wins.
    if (d.first.bus == info.bus && d.first.address == info.address) {
      // Failed attempts are not recorded.
      opened_.emplace_back(info.bus, info.address);
      return d.second;
    }
  }
  return std::unexpected(usb::AccessError{usb::AccessErrorKind::disconnected, "no such device", {}});
}

}  // namespace orvek::rtlsdr::fake
