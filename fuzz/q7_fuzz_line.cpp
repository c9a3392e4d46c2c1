/*
 * Requests go straight to the simulated bus, and pump fetches its answers, applies the chosen
 * mangling and queues the bytes in rx_, from which read serves the driver. Bytes meant for later
 * wait in held_ until a pump finds them due, so time passes on the line only through pump. A
 * mangling is chosen before the pump that meets the answer and is spent on that one answer. The
 * lock guards the queues and the choice, while calls to the bus are made outside it.
 */
#include "fuzz/q7_fuzz_line.h"

namespace q7fuzz {

void MangledLine::mangle_next(Mangle how, uint8_t value) {
  std::lock_guard<std::mutex> lock(lock_);
  how_ = how;
  value_ = value;
}

void MangledLine::request(const uint8_t* data, uint32_t n, uint32_t now) {
  if (bus_ && n) bus_->write(data, n, now);
}

void MangledLine::pump(uint32_t now) {
  // At most 8 reads of 512 bytes, 4096 in all, are taken in one pump; the lock is not yet held
  // here.
  std::vector<uint8_t> answer;
  if (bus_) {
    uint8_t buffer[512];
    for (int i = 0; i < 8; ++i) {
      const uint32_t got = bus_->read(buffer, sizeof buffer, now);
      if (got == 0 || got > sizeof buffer) break;
      answer.insert(answer.end(), buffer, buffer + got);
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  for (size_t i = 0; i < held_.size();) {
    // The signed difference keeps the order when the tick wraps: with due = 5 and now = 0xFFFFFFFE
    // it is -7, not yet due.
    if (int32_t(now - held_[i].due) >= 0) {
      rx_.insert(rx_.end(), held_[i].bytes.begin(), held_[i].bytes.end());
      held_.erase(held_.begin() + long(i));
    } else {
      ++i;
    }
  }
  // Without an answer the chosen mangling stays in force for a later pump.
  if (answer.empty()) return;
  // The cut may fall at either end: a 7-byte answer gives 0 to 7, and value 13 cuts after 5 bytes.
  const size_t at = answer.size() ? value_ % (answer.size() + 1) : 0;
  switch (how_) {
    case Mangle::Whole:
    case Mangle::Count:
      rx_.insert(rx_.end(), answer.begin(), answer.end());
      break;
    case Mangle::Cut:
      rx_.insert(rx_.end(), answer.begin(), answer.begin() + long(at));
      break;
    case Mangle::Damage:
      // Bit 5 is in every mask, so the byte always changes. Value 10 on an 8-byte answer flips
      // byte 2 with 0x24.
      answer[value_ % answer.size()] ^= uint8_t(1u << (value_ % 8)) | 0x20;
      rx_.insert(rx_.end(), answer.begin(), answer.end());
      break;
    case Mangle::Delay:
      held_.push_back({now + value_, answer});
      break;
    case Mangle::Split:
      rx_.insert(rx_.end(), answer.begin(), answer.begin() + long(at));
      // The rest comes 1 to 16 ms later.
      held_.push_back({now + 1 + value_ % 16, std::vector<uint8_t>(answer.begin() + long(at),
                                                                   answer.end())});
      break;
    case Mangle::Double:
      rx_.insert(rx_.end(), answer.begin(), answer.end());
      rx_.insert(rx_.end(), answer.begin(), answer.end());
      break;
    case Mangle::Drop:
      break;
  }
  how_ = Mangle::Whole;
}

void MangledLine::inject(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  rx_.insert(rx_.end(), bytes.begin(), bytes.end());
}

void MangledLine::reset() {
  std::lock_guard<std::mutex> lock(lock_);
  rx_.clear();
  held_.clear();
  how_ = Mangle::Whole;
  value_ = 0;
}

bool MangledLine::open() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A mangling already chosen survives the opening; reset clears that too.
    rx_.clear();
    held_.clear();
  }
  return bus_ ? bus_->open() : true;
}

void MangledLine::close() {
  if (bus_) bus_->close();
}

bool MangledLine::set_line(const CeSerialLine& line) { return bus_ ? bus_->set_line(line) : true; }

uint32_t MangledLine::read(uint8_t* buffer, uint32_t n, uint32_t) {
  std::lock_guard<std::mutex> lock(lock_);
  uint32_t k = 0;
  while (k < n && !rx_.empty()) {
    buffer[k++] = rx_.front();
    rx_.pop_front();
  }
  return k;
}

uint32_t MangledLine::waiting(uint32_t) {
  std::lock_guard<std::mutex> lock(lock_);
  return uint32_t(rx_.size());
}

void MangledLine::purge(bool rx, bool tx) {
  if (bus_) bus_->purge(rx, tx);
  if (!rx) return;
  std::lock_guard<std::mutex> lock(lock_);
  // Held bytes are kept, and a later pump still delivers them.
  rx_.clear();
}

}  // namespace q7fuzz
