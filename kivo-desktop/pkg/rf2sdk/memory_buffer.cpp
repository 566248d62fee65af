/*
 * Takes consistent copies of a record that another process keeps rewriting in shared memory. Open
 * attaches to the mapping and, where there is one, its event; a wait then blocks on the event or
 * polls the version words, and both ways end in GetData. GetData copies the record between two
 * header reads and accepts the copy only if they match. The last accepted header is remembered, so
 * an unchanged version costs no second copy.
 */
#include "pkg/rf2sdk/memory_buffer.h"

#include <atomic>
#include <span>
#include <thread>
#include <utility>

#include "pkg/base/file.h"

namespace kivo::rf2sdk {

namespace {

// The const_cast is there because atomic_ref is used on a non-const type; the word is only loaded,
// never written. Acquire order keeps the reads that follow from moving ahead of this load.
std::uint32_t LoadWord(const void* base, std::size_t offset) {
  auto* word =
      const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(static_cast<const char*>(base) + offset));
  return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

}  // namespace

RetrySleep DefaultRetrySleep() {
  return [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
}

template <class T>
MemoryBuffer<T>::MemoryBuffer(std::string file_name, std::string event_name, RetrySleep sleep)
    : file_name_(std::move(file_name)), event_name_(std::move(event_name)), sleep_(std::move(sleep)) {}

template <class T>
Result<void> MemoryBuffer<T>::Open() {
  // A fresh record replaces the old one, so Data pointers handed out before this Open dangle.
  data_ = std::make_unique<T>();
  auto exists = shm::MappingExists(file_name_);
  if (!exists) return Fail(Errorf("error opening file {}: {}", file_name_, exists.error().message()));
  if (!*exists) return Fail(base::kNotFound);
  // The hold is taken before the mapping is opened, so that another user letting go in between
  // does not remove the names.
  auto hold = NameHold::Take(file_name_, event_name_);
  if (!hold) return Fail(Wrap(std::move(hold.error()), fmt::format("error opening file {}", file_name_)));
  auto memory = shm::Memory::OpenExisting(file_name_, static_cast<std::int32_t>(sizeof(T)));
  if (!memory) return Fail(Wrap(std::move(memory.error()), fmt::format("error opening file {}", file_name_)));
  // A game under Wine publishes its mappings as files here but keeps its
  // events inside Wine: without the event, waiting falls back to polling.
  auto event = shm::NamedEvent::Open(event_name_);
  // Only a missing event is tolerated; any other failure fails the whole open.
  if (!event && !Is(event.error(), base::kNotFound)) {
    (void)memory->Close();  // the event's failure is what counts
    return Fail(
        Wrap(Wrap(std::move(event.error()), "OpenEventW failed"), fmt::format("failed to open event {}", event_name_)));
  }
  reader_ = std::move(*memory);
  event_ = event ? std::move(*event) : shm::NamedEvent();
  has_event_ = event.has_value();
  hold_ = std::move(*hold);
  // With no remembered header, the first GetData copies whatever version it finds.
  last_header_.reset();
  return {};
}

template <class T>
Result<void> MemoryBuffer<T>::Close() {
  last_header_.reset();
  event_.Close();
  has_event_ = false;
  Result<void> closed;
  // A failed close is reported only at the end, so the reader and the hold are let go either way.
  // The hold goes last, once the mapping is no longer in use.
  if (reader_) closed = reader_->Close();
  reader_.reset();
  hold_.Release();
  return closed;
}

// The words are read through the view: first make sure they are still
// there, as the game can cut its file at any time.
template <class T>
Result<Header> MemoryBuffer<T>::ReadHeader() const {
  if (auto ok = reader_->CheckSize(); !ok) return Fail(std::move(ok.error()));
  const void* base = reader_->GetPointer();
  Header h;
  h.VersionUpdateBegin = LoadWord(base, 0);
  h.VersionUpdateEnd = LoadWord(base, 4);
  h.BytesUpdatedHint = static_cast<std::int32_t>(LoadWord(base, 8));
  return h;
}

template <class T>
Result<Update<T>> MemoryBuffer<T>::GetData() {
  if (!reader_) return Fail(kFileClosed);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) sleep_();
    auto first = ReadHeader();
    if (!first) return Fail(std::move(first.error()));
    // Unequal words mean a write is in progress, so this try is used up and the next one sleeps
    // first.
    if (first->VersionUpdateBegin != first->VersionUpdateEnd) continue;
    if (!last_header_ || first->VersionUpdateBegin != last_header_->VersionUpdateBegin) {
      auto read = reader_->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(data_.get()), sizeof(T)), 0);
      if (!read) return Fail(std::move(read.error()));
      // Keeps the plain reads of the copy ahead of the second header read; otherwise that check
      // could pass before the copy was finished.
      std::atomic_thread_fence(std::memory_order_acquire);
      auto again = ReadHeader();
      if (!again) return Fail(std::move(again.error()));
      // If the words were 7 and 7 before the copy and 8 and 7 after it, the record may mix two
      // writes. data_ is already overwritten by then, so the old header must be forgotten too, or
      // a later match with it would return the mixed record as current.
      if (*again != *first) {
        last_header_.reset();
        continue;
      }
      // The copy's own header words were plain reads; keep the checked ones.
      data_->Header = *first;
      last_header_ = *first;
    }
    return Update<T>{*first, data_.get()};
  }
  return Fail(kMaxRetries);
}

// Needs an open reader, which WaitForUpdate checks. The header is read before the deadline is
// tested, so even a zero timeout looks once. The timeout does not cover GetData's own retries.
template <class T>
Result<Update<T>> MemoryBuffer<T>::PollForUpdate(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto h = ReadHeader();
    if (!h) return Fail(std::move(h.error()));
    if (h->VersionUpdateBegin == h->VersionUpdateEnd &&
        (!last_header_ || h->VersionUpdateBegin != last_header_->VersionUpdateBegin)) {
      return GetData();
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fail(kWaitTimeout);
    std::this_thread::sleep_for(kPollInterval);
  }
}

// After a signal the version may still be the one already copied; GetData then returns the same
// record again, which callers can tell from the header.
template <class T>
Result<Update<T>> MemoryBuffer<T>::WaitForUpdate(std::chrono::milliseconds timeout) {
  if (!reader_) return Fail(kFileClosed);
  if (!has_event_) return PollForUpdate(timeout);
  auto signalled = event_.Wait(timeout);
  if (!signalled) return Fail(std::move(signalled.error()));
  if (!*signalled) return Fail(kWaitTimeout);
  return GetData();
}

// The template bodies live in this file, so a further record type needs its own line here and an
// extern declaration in the header.
template class MemoryBuffer<Telemetry>;
template class MemoryBuffer<Scoring>;

}  // namespace kivo::rf2sdk
