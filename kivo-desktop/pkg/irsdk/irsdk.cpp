/*
 * Connects to a memory image, live or loaded from bytes or a file, and answers for variables,
 * ticks and session text from it. Connecting ends in attach, which checks the header and caches
 * the variable table; later calls parse the header anew, because a live writer may change it. The
 * mutex is held shared for plain reads and exclusively where cached state changes, and methods
 * ending in Locked expect it held. After FreezeVarBuffer, variable reads use a private copy of one
 * sample. Broadcast commands need no connection.
 */
#include "pkg/irsdk/irsdk.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/gzip.h"
#include "pkg/irsdk/sim_status.h"

namespace kivo::irsdk {

namespace {

// The wait for new data before a freeze, and the number of tries at copying the newest buffer
// before settling for the second newest.
constexpr auto kFreezeWait = std::chrono::milliseconds(32);
constexpr int kFreezeAttempts = 3;

}  // namespace

// ---- options ----

Option WithOpener(Opener opener) {
  return [opener = std::move(opener)](Options& o) {
    o.opener = opener;
    // Makes Connect skip the sim status check. WithMemoryNames replaces the opener too but leaves
    // this flag alone, so the check still applies there.
    o.customOpener = true;
  };
}

Option WithMemoryNames(std::string mapName, std::string eventName) {
  return [mapName = std::move(mapName), eventName = std::move(eventName)](Options& o) {
    o.opener = [mapName, eventName] { return OpenSharedMemory(mapName, eventName); };
  };
}

Option WithSimStatusURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.simStatusURL = url; };
}
Option WithSimStatusCheck(bool check) {
  return [check](Options& o) { o.checkSimStatus = check; };
}
Option WithStaleTimeout(base::Duration timeout) {
  return [timeout](Options& o) { o.staleTimeout = timeout; };
}
Option WithClock(base::Clock& clock) {
  // Only the address is kept, so the clock must outlive the IRSDK object.
  return [&clock](Options& o) { o.clock = &clock; };
}
Option WithBroadcastMessage(std::string name) {
  return [name = std::move(name)](Options& o) { o.broadcastMessage = name; };
}

// ---- buffer choice ----

std::optional<std::size_t> NewestBuffer(const std::vector<VarBufHeader>& bufs) {
  if (bufs.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < bufs.size(); ++i) {
    // A strict comparison, so the lowest index wins among equal ticks.
    if (bufs[i].TickCount > bufs[best].TickCount) best = i;
  }
  return best;
}

// Picks the second newest buffer, since the writer may still be busy with the newest. Ticks 7, 9,
// 8 sort to buffers 1, 2, 0, and buffer 2 is chosen. A single buffer is taken as it is; with equal
// ticks the stable sort keeps index order.
std::optional<std::size_t> SelectBuffer(const std::vector<VarBufHeader>& bufs) {
  if (bufs.empty()) return std::nullopt;
  if (bufs.size() == 1) return 0;
  std::vector<std::size_t> order(bufs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return bufs[a].TickCount > bufs[b].TickCount; });
  return order[1];
}

// ---- life cycle ----

IRSDK::IRSDK(Options opts) : opts_(std::move(opts)) {
  // Defaults are filled in after the options have run, so the rest of the class can use the opener
  // and the clock without checking them.
  if (!opts_.opener) opts_.opener = [] { return OpenSharedMemory(); };
  if (opts_.clock == nullptr) opts_.clock = &base::RealClock();
}

IRSDK::~IRSDK() { Close(); }

std::unique_ptr<IRSDK> IRSDK::New(std::vector<Option> options) {
  Options opts;
  // Options run in the order given; where two set the same field, the later one wins.
  for (auto& apply : options) apply(opts);
  return std::unique_ptr<IRSDK>(new IRSDK(std::move(opts)));
}

// Opens the memory before probing the sim, so a failed open is reported without a status request.
// From there each early return has to close the source, because attach has not taken it over yet.
Result<void> IRSDK::Connect() {
  auto src = opts_.opener();
  if (!src) return Fail(std::move(src.error()));
  if (!*src) return Fail(kNotInitialised);
  if (opts_.checkSimStatus && !opts_.customOpener) {
    auto running = CheckSimStatus(opts_.simStatusURL, opts_.simStatusTimeout);
    if (!running) {
      (void)(*src)->Close();  // the probe's failure is what the caller needs
      // The text joins both messages, while the cause lets callers still compare with
      // kSimNotRunning.
      return Fail(
          Error(fmt::format("{}: {}", kSimNotRunning.message(), running.error().message())).WithCause(kSimNotRunning));
    }
    if (!*running) {
      (void)(*src)->Close();  // as above
      return Fail(kSimNotRunning);
    }
  }
  return attach(std::move(*src));
}

Result<void> IRSDK::ConnectFromBytes(std::vector<std::uint8_t> bytes) { return attach(MemorySource(std::move(bytes))); }

namespace {

// Offsets in an image are signed 32-bit, so no image is larger.
constexpr std::size_t kMaxImageBytes = std::numeric_limits<std::int32_t>::max();

}  // namespace

Result<void> IRSDK::ConnectFromFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(std::move(text.error()));
  std::vector<std::uint8_t> bytes(text->size());
  std::memcpy(bytes.data(), text->data(), text->size());
  text->clear();
  // Compression is recognised from the content, not from the file name, so a dump loads under any
  // extension.
  if (base::IsGzip(bytes)) {
    auto inflated = base::Gunzip(bytes, kMaxImageBytes);
    if (!inflated) return Fail(Wrap(std::move(inflated.error()), path.string()));
    bytes = std::move(*inflated);
  }
  return ConnectFromBytes(std::move(bytes));
}

// Takes over the source and closes it if the header is unusable. The old connection is dropped
// first, so a failed attach leaves the object disconnected rather than on its former source.
Result<void> IRSDK::attach(std::shared_ptr<Source> src) {
  std::unique_lock lock(mu_);
  resetLocked();
  auto h = ParseHeader(src->Bytes());
  if (!h) {
    (void)src->Close();  // the header's failure is what the caller needs
    return Fail(std::move(h.error()));
  }
  // A header of zeros has Version 0, and without buffers there is no sample to read; both count as
  // not initialised.
  if (h->Version <= 0 || h->VarBufs.empty()) {
    (void)src->Close();  // as above
    return Fail(kNotInitialised);
  }
  // Must be set before the layout is loaded, which reads the bytes through src_.
  src_ = std::move(src);
  loadLayoutLocked(*h);
  noteTickLocked(*h);
  return {};
}

void IRSDK::Close() {
  std::unique_lock lock(mu_);
  resetLocked();
}

void IRSDK::resetLocked() {
  if (src_) (void)src_->Close();  // nothing to do with a failed release here
  // Gives up only this object's share. A thread waiting on the source holds its own pointer, so
  // the source object lives until that wait returns, although it is closed already.
  src_.reset();
  header_.reset();
  varHeaders_.clear();
  varHeadersDict_ = {};
  varIndex_ = {};
  varHeaderRaw_.clear();
  sessionInfo_.reset();
  lastSessionInfoUpdate_ = 0;
  frozenBuf_.clear();
  frozenTick_ = 0;
  isFrozen_ = false;
  lastFrozenTick_ = 0;
  replayState_ = 0;
}

// ---- layout ----

void IRSDK::loadLayoutLocked(const Header& h) {
  header_ = h;
  auto bytes = src_->Bytes();
  // The range is not checked here, so the header passed in must describe a table that lies inside
  // the image.
  auto raw = bytes.subspan(static_cast<std::size_t>(h.VarHeaderOffset), kVarHeaderSize * h.NumVars);
  varHeaderRaw_.assign(raw.begin(), raw.end());
  varHeaders_ = ParseVarHeaders(bytes, h.VarHeaderOffset, h.NumVars);
  varHeadersDict_.clear();
  varIndex_.clear();
  for (std::size_t i = 0; i < varHeaders_.size(); ++i) {
    // If a name occurs twice, the last entry wins in both maps, which keeps them in step;
    // varHeaders_ still lists both.
    varHeadersDict_.insert_or_assign(varHeaders_[i].Name, varHeaders_[i]);
    varIndex_.insert_or_assign(varHeaders_[i].Name, i);
  }
}

// Brings the cache in line with a freshly parsed header. The raw table bytes and BufLen decide: if
// they match, only the header is replaced, which is cheap enough for every poll. A changed
// variable count shows up as a different length.
void IRSDK::syncLayoutLocked(const Header& h) {
  auto bytes = src_->Bytes();
  auto raw = bytes.subspan(static_cast<std::size_t>(h.VarHeaderOffset), kVarHeaderSize * h.NumVars);
  // A cleared table (NumVars 0) has no bytes; a range comparison allows that.
  bool same = header_ && h.BufLen == header_->BufLen && std::ranges::equal(raw, varHeaderRaw_);
  if (same) {
    header_ = h;
    return;
  }
  loadLayoutLocked(h);
  // The frozen copy was taken under the old offsets, so reading it through the new table would
  // give wrong values.
  frozenBuf_.clear();
  isFrozen_ = false;
}

void IRSDK::resyncLayoutLocked() {
  if (!src_) return;
  auto h = ParseHeader(src_->Bytes());
  // A header that does not parse leaves the cache as it was; the lookup that follows reports the
  // problem.
  if (h) syncLayoutLocked(*h);
}

void IRSDK::noteTickLocked(const Header& h) {
  auto newest = NewestBuffer(h.VarBufs);
  if (!newest) return;
  std::int32_t tick = h.VarBufs[*newest].TickCount;
  // Records when the newest tick last changed, in either direction, so a counter that starts over
  // also counts as activity. The second condition gives the first call a time even if its tick
  // equals the initial lastTick_.
  if (tick == lastTick_ && lastTickAt_) return;
  lastTick_ = tick;
  lastTickAt_ = opts_.clock->Now();
}

bool IRSDK::isStaticLocked() const {
  auto* s = dynamic_cast<const StaticSource*>(src_.get());
  // A source that is not a StaticSource counts as live, and so does a missing one, as the cast of
  // a null pointer gives null.
  return s != nullptr && s->Static();
}

bool IRSDK::staleLocked() const {
  // Static images have no advancing writer to wait for, and a timeout of zero or less switches the
  // staleness check off.
  if (isStaticLocked() || opts_.staleTimeout <= base::Duration::zero()) return false;
  return lastTickAt_ && opts_.clock->Now() - *lastTickAt_ > opts_.staleTimeout;
}

bool IRSDK::hasLiveVarLocked(std::string_view name, const Header& h) const {
  // The cached index only says which row to look at; the name is then compared with the live
  // table, whose row may have been overwritten since. For row 5 of a table at 112, the row starts
  // at 112 + 144 * 5 = 832 and its name at 848.
  auto it = varIndex_.find(name);
  if (it == varIndex_.end() || it->second >= static_cast<std::size_t>(h.NumVars)) return false;
  auto bytes = src_->Bytes();
  std::int64_t at =
      std::int64_t{h.VarHeaderOffset} + std::int64_t{kVarHeaderSize} * static_cast<std::int64_t>(it->second);
  if (!RangeFits(at, kVarHeaderSize, static_cast<std::int64_t>(bytes.size()))) return false;
  return FixedText(bytes.subspan(static_cast<std::size_t>(at) + 16, 32)) == name;
}

// ---- connection ----

IRSDK::Link IRSDK::CheckLink() {
  std::unique_lock lock(mu_);
  if (!header_ || !src_) return Link::kNone;
  auto h = ParseHeader(src_->Bytes());
  if (!h) return Link::kNone;
  // Comes before the checks below so that varIndex_ matches the table they look into.
  syncLayoutLocked(*h);
  noteTickLocked(*h);
  const bool isStatic = isStaticLocked();
  // Evaluated in order, so one call can pass through several states.
  if (h->connected()) replayState_ = 0;
  // A static, disconnected image with SessionNum goes from 0 through 1 and 2 to 3 in a single call
  // and counts as live. For a live source, SessionNum must first be seen missing while
  // disconnected and then return; until then the state stays at 1 or 2 and the link is kNone. A
  // connected header starts the sequence over.
  if (replayState_ == 0 && !h->connected()) replayState_ = 1;
  if (replayState_ == 1 && (isStatic || !hasLiveVarLocked("SessionNum", *h))) replayState_ = 2;
  if (replayState_ == 2 && hasLiveVarLocked("SessionNum", *h)) replayState_ = 3;
  if (!h->connected() && replayState_ != 3) return Link::kNone;
  return staleLocked() ? Link::kPaused : Link::kLive;
}

bool IRSDK::WaitForData(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Source> src;
  {
    std::shared_lock lock(mu_);
    // The pointer is copied under the lock and the wait runs without it, so Close and the readers
    // are not held up. Without a source the answer is false at once.
    src = src_;
  }
  return src && src->WaitForData(timeout);
}

// ---- freezing ----

Result<std::vector<std::uint8_t>> IRSDK::copyBufferLocked(const Header& h, const VarBufHeader& buf) const {
  auto bytes = src_->Bytes();
  // Checked before the casts below, as a negative offset would turn into a huge unsigned one.
  if (!RangeFits(buf.BufOffset, h.BufLen, static_cast<std::int64_t>(bytes.size()))) return Fail(kCorrupt);
  auto from = bytes.subspan(static_cast<std::size_t>(buf.BufOffset), static_cast<std::size_t>(h.BufLen));
  return std::vector<std::uint8_t>(from.begin(), from.end());
}

void IRSDK::freezeLocked(std::vector<std::uint8_t> copy, std::int32_t tick, bool& changed) {
  frozenBuf_ = std::move(copy);
  frozenTick_ = tick;
  isFrozen_ = true;
  // Compared with the last frozen tick, which UnfreezeVarBuffer leaves in place: freezing tick 50,
  // unfreezing and freezing tick 50 again reports no change. After a reset the comparison starts
  // from 0.
  changed = tick != lastFrozenTick_;
  lastFrozenTick_ = tick;
}

// Copies the newest sample and checks that it held still meanwhile; variable reads then use the
// copy until it is released or the layout changes. Returns whether the tick differs from that of
// the previous freeze.
Result<bool> IRSDK::FreezeVarBuffer() {
  std::shared_ptr<Source> src;
  {
    std::shared_lock lock(mu_);
    if (!src_ || !header_) return Fail(kNotConnected);
    src = src_;
  }
  // Unlocked: the wait must not hold up readers. Its outcome does not matter.
  (void)src->WaitForData(kFreezeWait);

  std::unique_lock lock(mu_);
  // The connection may have been closed or replaced during the wait. Holding src also keeps its
  // address from being reused, so equal pointers mean the same source.
  if (src_ != src) return Fail(kNotConnected);
  auto h = ParseHeader(src_->Bytes());
  if (!h) return Fail(std::move(h.error()));
  // Done before copying, so that the cached variable offsets fit the sample about to be frozen.
  syncLayoutLocked(*h);
  noteTickLocked(*h);

  bool changed = false;
  for (int attempt = 0; attempt < kFreezeAttempts; ++attempt) {
    auto before = ParseHeader(src_->Bytes());
    if (!before) return Fail(std::move(before.error()));
    auto newest = NewestBuffer(before->VarBufs);
    if (!newest) return Fail(kNotInitialised);
    const VarBufHeader seen = before->VarBufs[*newest];
    // The next attempt starts at once and picks the newest buffer afresh, which may be another one
    // by then.
    if (seen.writeInProgress()) continue;
    auto copy = copyBufferLocked(*before, seen);
    if (!copy) return Fail(std::move(copy.error()));
    auto after = ParseHeader(src_->Bytes());
    if (!after) return Fail(std::move(after.error()));
    // The second header can list fewer buffers than the first, so the index is checked before it
    // is used.
    if (*newest >= after->VarBufs.size()) continue;
    const VarBufHeader& now = after->VarBufs[*newest];
    // If any of the three moved, the copy may mix two samples. A buffer seen at tick 120 and now
    // at 123 was rewritten during the copy, so that copy is thrown away.
    if (now.TickCount != seen.TickCount || now.BufOffset != seen.BufOffset ||
        now.TickCountBegin != seen.TickCountBegin) {
      continue;
    }
    freezeLocked(std::move(*copy), seen.TickCount, changed);
    return changed;
  }
  // The writer kept the newest buffer busy: the second newest is settled.
  auto fallback = ParseHeader(src_->Bytes());
  if (!fallback) return Fail(std::move(fallback.error()));
  auto pick = SelectBuffer(fallback->VarBufs);
  if (!pick) return Fail(kNotInitialised);
  auto copy = copyBufferLocked(*fallback, fallback->VarBufs[*pick]);
  if (!copy) return Fail(std::move(copy.error()));
  // Stores the tick of the buffer actually copied: with ticks 10, 12, 11 the sample is frozen as
  // 11, not 12.
  freezeLocked(std::move(*copy), fallback->VarBufs[*pick].TickCount, changed);
  return changed;
}

void IRSDK::UnfreezeVarBuffer() {
  std::unique_lock lock(mu_);
  frozenBuf_.clear();
  isFrozen_ = false;
}

// ---- reading ----

Result<IRSDK::Located> IRSDK::locateVarLocked(std::string_view name) const {
  if (!src_ || !header_) return Fail(kNotConnected);
  auto it = varHeadersDict_.find(name);
  Located loc;
  // While frozen, the live header is not consulted, so a variable read does not depend on what the
  // writer does meanwhile.
  if (isFrozen_) {
    loc.bytes = frozenBuf_;
    loc.bufLen = static_cast<std::int64_t>(frozenBuf_.size());
  } else {
    auto h = ParseHeader(src_->Bytes());
    if (!h) return Fail(kNotConnected);
    if (h->NumVars != header_->NumVars || h->VarHeaderOffset != header_->VarHeaderOffset ||
        h->BufLen != header_->BufLen) {
      // Reported ahead of a missing name: the cached table is out of date, and the new one may
      // well contain the variable.
      loc.layoutChanged = true;
      return loc;
    }
    auto pick = SelectBuffer(h->VarBufs);
    if (!pick) return Fail(kNotConnected);
    loc.bytes = src_->Bytes();
    loc.bufOffset = h->VarBufs[*pick].BufOffset;
    loc.bufLen = h->BufLen;
  }
  if (it == varHeadersDict_.end()) return Fail(kVarNotFound);
  // Points into the cached dictionary, so the result may be used only while the caller holds the
  // lock.
  loc.var = &it->second;
  return loc;
}

// Locates the variable and runs `read` on it under the shared lock, which is enough as long as the
// layout stands. If the layout changed, it takes the lock exclusively, reloads the table and tries
// once more. `read` runs inside the lock because Located refers to memory that a reload or Close
// would replace.
template <class F>
auto IRSDK::readWithRetry(std::string_view name, F&& read) -> decltype(read(std::declval<const Located&>())) {
  {
    std::shared_lock lock(mu_);
    auto loc = locateVarLocked(name);
    if (!loc) return Fail(std::move(loc.error()));
    if (!loc->layoutChanged) return read(*loc);
  }
  std::unique_lock lock(mu_);
  resyncLayoutLocked();
  // Looked up from scratch: a shared lock cannot be turned into an exclusive one, so another
  // thread may have closed or reloaded in between.
  auto loc = locateVarLocked(name);
  if (!loc) return Fail(std::move(loc.error()));
  if (loc->layoutChanged) return Fail(kNotInitialised);
  return read(*loc);
}

Result<double> IRSDK::GetFloatAt(std::string_view name, std::int64_t index) {
  return readWithRetry(name, [&](const Located& loc) -> Result<double> {
    const VarHeader& v = *loc.var;
    // Valid indexes run from 0 to Count - 1. Others fail with kVarNotFound as the cause, and the
    // message names the index.
    if (index < 0 || index >= v.Count) {
      return Fail(Error(fmt::format("{}: {}[{}]", kVarNotFound.message(), name, index)).WithCause(kVarNotFound));
    }
    if (v.Offset < 0) return Fail(kCorrupt);
    // Element 2 of a variable at offset 40 with 4-byte elements lies 48 bytes into the sample.
    std::int64_t at = loc.bufOffset + v.Offset + index * ElementSize(v.Type);
    auto value = ReadElement(loc.bytes, at, v.Type);
    if (!value) return Fail(kCorrupt);
    return AsDouble(*value);
  });
}

Result<std::optional<VarValue>> IRSDK::GetVar(std::string_view name) {
  return readWithRetry(name, [&](const Located& loc) -> Result<std::optional<VarValue>> {
    const VarHeader& v = *loc.var;
    const std::int64_t size = ElementSize(v.Type);
    // Bounded by the sample buffer, not the image: past it lie other buffers.
    if (size == 0 || v.Offset < 0 || v.Count < 0 || !RangeFits(v.Offset, size * v.Count, loc.bufLen)) {
      return std::nullopt;
    }
    std::vector<Scalar> values;
    values.reserve(static_cast<std::size_t>(v.Count));
    for (std::int64_t k = 0; k < v.Count; ++k) {
      values.push_back(*ReadElement(loc.bytes, loc.bufOffset + v.Offset + k * size, v.Type));
    }
    // One element comes back as a plain value, any other count as a list; a count of 0 gives an
    // empty list.
    if (v.Count == 1) return VarValue(values.front());
    return VarValue(std::move(values));
  });
}

std::vector<VarHeader> IRSDK::GetVarHeaders() const {
  std::shared_lock lock(mu_);
  // Returned as a copy, because the table may be reloaded as soon as the lock is released.
  return varHeaders_;
}

Result<std::int32_t> IRSDK::TickCount() const {
  std::shared_lock lock(mu_);
  if (!src_ || !header_) return Fail(kNotConnected);
  if (isFrozen_) return frozenTick_;
  auto h = ParseHeader(src_->Bytes());
  if (!h) return Fail(kNotInitialised);
  // The same choice as live variable reads make: with ticks 7, 9, 8 the answer is 8.
  auto pick = SelectBuffer(h->VarBufs);
  if (!pick) return Fail(kNotInitialised);
  return h->VarBufs[*pick].TickCount;
}

Result<std::int32_t> IRSDK::SessionInfoUpdate() const {
  std::shared_lock lock(mu_);
  if (!src_ || !header_) return Fail(kNotConnected);
  // Read from the live header even while a sample is frozen; freezing covers the variables and the
  // tick, not the session text.
  auto h = ParseHeader(src_->Bytes());
  if (!h) return Fail(std::move(h.error()));
  return h->SessionInfoUpdate;
}

// ---- session info ----

namespace {

// The session-info area cut out of the image (short at its end) and cleaned.
Result<std::string> SessionInfoText(std::span<const std::uint8_t> bytes, const Header& h) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (h.SessionInfoOffset < 0 || h.SessionInfoLen < 0 || h.SessionInfoOffset > size) return Fail(kNotInitialised);
  // With the text at 112, a stated length of 1000 and an image of 600 bytes, 488 bytes are taken.
  // An offset right at the end leaves an empty text.
  std::int64_t len = std::min<std::int64_t>(h.SessionInfoLen, size - h.SessionInfoOffset);
  return CleanSessionInfo(bytes.subspan(static_cast<std::size_t>(h.SessionInfoOffset), static_cast<std::size_t>(len)));
}

}  // namespace

Result<nlohmann::json> IRSDK::GetSessionInfo() {
  // Exclusive although it looks like a read, because it may refill the cached session info.
  std::unique_lock lock(mu_);
  if (!src_ || !header_) return Fail(kNotConnected);
  auto h = ParseHeader(src_->Bytes());
  if (!h) return Fail(std::move(h.error()));
  // Parses only when the counter differs from the one stored with the cache. A failed parse leaves
  // cache and counter untouched, so the next call tries again.
  if (!sessionInfo_ || h->SessionInfoUpdate != lastSessionInfoUpdate_) {
    auto text = SessionInfoText(src_->Bytes(), *h);
    if (!text) return Fail(std::move(text.error()));
    auto parsed = UnmarshalSessionYAML(*text);
    if (!parsed) return Fail(std::move(parsed.error()));
    sessionInfo_ = std::move(*parsed);
    // Taken from the header parsed before the text was cut, so an update arriving in between shows
    // as a new count on the next call.
    lastSessionInfoUpdate_ = h->SessionInfoUpdate;
  }
  return *sessionInfo_;
}

Result<std::optional<nlohmann::json>> IRSDK::GetSessionSection(std::string_view key) {
  auto info = GetSessionInfo();
  if (!info) return Fail(std::move(info.error()));
  auto it = info->find(key);
  // A missing section is an empty optional, not an error; errors mean that the session info itself
  // could not be had.
  if (it == info->end()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(*it);
}

Result<void> IRSDK::UnmarshalSessionInfo(SessionInfo& target) const {
  std::string text;
  {
    std::shared_lock lock(mu_);
    if (!src_ || !header_) return Fail(kNotConnected);
    auto h = ParseHeader(src_->Bytes());
    if (!h) return Fail(std::move(h.error()));
    auto cut = SessionInfoText(src_->Bytes(), *h);
    if (!cut) return Fail(std::move(cut.error()));
    // Only the cut text leaves the lock; the slower parsing into the target runs without it. This
    // path neither uses nor fills the cache of GetSessionInfo.
    text = std::move(*cut);
  }
  return UnmarshalSessionYAMLInto(text, target);
}

// ---- copies ----

Result<std::vector<std::uint8_t>> IRSDK::Snapshot() const {
  std::shared_lock lock(mu_);
  if (!src_ || !header_) return Fail(kNotConnected);
  auto bytes = src_->Bytes();
  // Copies the whole live image, not the frozen sample. The lock keeps Close from releasing the
  // source during the copy.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<void> IRSDK::DumpTo(const std::filesystem::path& path) const {
  // The copy is taken first, so no lock is held while the disk is written. The dump is
  // uncompressed, readable and writable by its owner alone, and ConnectFromFile can load it again.
  auto copy = Snapshot();
  if (!copy) return Fail(std::move(copy.error()));
  return base::WriteFileInPlace(path, *copy, 0600);
}

// ---- broadcasts ----

namespace {
using Cmd = BroadcastCommand;
int I(auto mode) { return static_cast<int>(mode); }
}  // namespace

Result<void> IRSDK::CamSwitchPos(int position, int group, int camera) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kCamSwitchPos, position, group, camera));
}
Result<void> IRSDK::CamSwitchNum(std::string_view carNumber, int group, int camera) const {
  auto padded = PadCarNum(carNumber);
  // A bad car number fails here, before anything is sent.
  if (!padded) return Fail(std::move(padded.error()));
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kCamSwitchNum, *padded, group, camera));
}
Result<void> IRSDK::CamSetState(CameraState state) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kCamSetState, static_cast<int>(state.bits), 0, 0));
}
Result<void> IRSDK::ReplaySetPlaySpeed(int speed, bool slowMotion) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kReplaySetPlaySpeed, speed, slowMotion ? 1 : 0, 0));
}
Result<void> IRSDK::ReplaySetPlayPosition(RpyPosMode mode, std::int32_t frame) const {
  // A frame number can be negative or exceed 65535, so it travels as the full 32-bit value, not as
  // a 16-bit argument.
  return SendBroadcast(opts_.broadcastMessage, Pack2(Cmd::kReplaySetPlayPosition, I(mode), frame));
}
Result<void> IRSDK::ReplaySearch(RpySrchMode mode) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kReplaySearch, I(mode), 0, 0));
}
Result<void> IRSDK::ReplaySetState(RpyStateMode mode) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kReplaySetState, I(mode), 0, 0));
}
Result<void> IRSDK::ReloadAllTextures() const {
  // Argument 1 tells the two reloads apart: 0 for all cars, 1 for the car in argument 2.
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kReloadTextures, 0, 0, 0));
}
Result<void> IRSDK::ReloadTexture(int carIdx) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kReloadTextures, 1, carIdx, 0));
}
Result<void> IRSDK::ChatCommand(ChatCommandMode mode) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kChatCommand, I(mode), 0, 0));
}
Result<void> IRSDK::ChatCommandMacro(int macro) const {
  // The 0 is ChatCommandMode::kMacro; the macro number follows as argument 2.
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kChatCommand, 0, macro, 0));
}
Result<void> IRSDK::PitCommand(PitCommandMode mode, int parameter) const {
  // The parameter is cut to its low 16 bits on the way, so 65535 is the largest that arrives
  // intact.
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kPitCommand, I(mode), parameter, 0));
}
Result<void> IRSDK::TelemCommand(TelemCommandMode mode) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kTelemCommand, I(mode), 0, 0));
}
Result<void> IRSDK::FFBCommand(FFBCommandMode mode, float value) const {
  return SendBroadcast(opts_.broadcastMessage, Pack2(Cmd::kFFBCommand, I(mode), FFBValue(value)));
}
Result<void> IRSDK::ReplaySearchSessionTime(int sessionNum, std::int32_t sessionTimeMs) const {
  // 90500 ms would not fit 16 bits, hence the packing with a 32-bit value.
  return SendBroadcast(opts_.broadcastMessage, Pack2(Cmd::kReplaySearchSessionTime, sessionNum, sessionTimeMs));
}
Result<void> IRSDK::VideoCapture(VideoCaptureMode mode) const {
  return SendBroadcast(opts_.broadcastMessage, Pack3(Cmd::kVideoCapture, I(mode), 0, 0));
}

}  // namespace kivo::irsdk
