// Track layouts from the loopback stand-in service, with the cache on disk.
#include "pkg/simdata/track_layouts.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/login/credentials.h"
#include "pkg/login/user_details.h"
#include "pkg/requests/client.h"
#include "pkg/simdata/lookups.h"

namespace kivo::simdata {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Text that must be JSON, as a value (null when it is not, failing the test).
Json Parsed(std::string_view text) {
  auto json = base::ParseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json.value_or(Json());
}

constexpr const char* kToken = "id-token-b7c1e0";

// Sends with a fixed token, as the authenticated client would.
class TokenAuth final : public Authenticated {
 public:
  Result<httpclient::ResponseHead> SendAuthenticated(const httpclient::Client& client, httpclient::Request request,
                                                     httpclient::BodySink& sink) const override {
    request.headers.Set("Authorization", kToken);
    return client.Do(request, sink);
  }
};

// Builds a layout with a zigzag line and one corner. Lap distances are i / points, so the default
// three points get 0, 1/3 and 2/3.
std::string LayoutText(int track, int sim, int version, int points = 3) {
  Json spline = {{"points", Json::array()}, {"lapDistance", Json::array()}};
  for (int i = 0; i < points; ++i) {
    spline["points"].push_back({i * 10.0, i % 2});
    spline["lapDistance"].push_back(static_cast<double>(i) / points);
  }
  return base::DumpJson(Json{{"trackId", track},
                             {"simId", sim},
                             {"version", version},
                             {"updatedAt", 99},
                             {"spline", spline},
                             {"sections", {{{"type", "corner"}, {"name", "T1"}, {"start", 0.1}, {"end", 0.2}}}}});
}

// The path is a unit square. With its closing side the lap is 4 long, so the corners lie at 0,
// 0.25, 0.5 and 0.75 of it, the values the tests expect. The sim is fixed at 1 although the tests
// ask for sim 2.
std::string PathText(int track, int version = 1) {
  return base::DumpJson(Json{{"trackId", track},
                             {"simId", 1},
                             {"version", version},
                             {"updatedAt", 7},
                             {"points", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}});
}

Reply Listing(std::vector<std::pair<int, int>> entries) {
  Json layouts = Json::array();
  for (auto [track, version] : entries) layouts.push_back({{"trackId", track}, {"version", version}});
  return Reply::Json(200, {{"layouts", layouts}});
}

Reply Path(int track, std::string etag) {
  return Reply::Status(200, PathText(track), {{"ETag", std::move(etag)}, {"Content-Type", "application/json"}});
}

// Runs TrackLayouts against the fake service with a cache folder in a scratch directory. Tests
// plant copies on disk, script the answers, call Get and then look at the result, the requests
// sent and the files left behind.
class TrackLayoutsTest : public fake::testing::FakeServicesTest {
 protected:
  void SetUp() override {
    FakeServicesTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before its services are used.
    if (HasFatalFailure()) return;
    pool_ = TrustingTransport();
  }

  // Each call gives a new object over the same folder, so whatever a second one reuses must have
  // come from disk.
  TrackLayouts Make(std::shared_ptr<const Authenticated> auth = std::make_shared<TokenAuth>()) {
    return TrackLayouts(std::move(auth), domains_->SimdataFunc(), dir(), httpclient::Client(pool_, 30s));
  }
  // Neither of the two levels exists at first, so the first write has to create both.
  fs::path dir() const { return scratch_.path() / "cache" / "track-layouts"; }
  // The names are spelled out again here, so a change to the cache's naming scheme, which would
  // orphan copies already on disk, fails the tests.
  fs::path LayoutFile(int sim, int track) const {
    return dir() / (std::to_string(sim) + "-" + std::to_string(track) + ".json");
  }
  fs::path PathFile(int sim, int track) const {
    return dir() / (std::to_string(sim) + "-" + std::to_string(track) + ".path.json");
  }
  void Put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // A missing file yields a marker that matches no expected content, so the comparison fails with
  // a readable message.
  std::string Read(const fs::path& file) { return base::ReadFile(file).value_or("<missing>"); }
  // Writes the same etag and path keys as the cache does, so the code under test reads it as its
  // own copy.
  void PutPathCopy(int sim, int track, std::string etag) {
    Put(PathFile(sim, track), base::DumpJson(Json{{"etag", etag}, {"path", Parsed(PathText(track))}}));
  }
  void Script(std::string path, Reply reply) {
    services_->Script(Service::kSimdata, std::move(path), std::move(reply));
  }
  std::size_t Count(std::string_view path) const { return services_->Requests(Service::kSimdata, path).size(); }
  // An empty string stands for no error, which lets tests compare the text without checking the
  // optional first.
  static std::string Text(const LayoutResult& result) { return result.error ? result.error->message() : ""; }

  base::testing::ScratchDir scratch_{"track-layouts"};
  std::shared_ptr<httpclient::Transport> pool_;
};

TEST_F(TrackLayoutsTest, DownloadsAListedLayoutAndKeepsItsBytes) {
  std::string text = LayoutText(5, 2, 4);
  // Another track comes first with a different version, so taking the first entry blindly would
  // fail.
  Script("track-layouts", Listing({{1, 9}, {5, 4}}));
  Script("track-layout", Reply::Status(200, text));
  // Planted so that the test can see it deleted once the track turns out to have a published
  // layout.
  PutPathCopy(2, 5, "\"e1\"");
  auto got = Make().Get(Context(), 2, 5);
  ASSERT_TRUE(got.layout.has_value()) << Text(got);
  EXPECT_FALSE(got.error.has_value()) << Text(got);
  EXPECT_EQ(got.layout->Version, 4);
  EXPECT_EQ(got.layout->Raw, text);
  // The copy must equal the answer byte for byte, not merely parse to the same layout.
  EXPECT_EQ(Read(LayoutFile(2, 5)), text);
  EXPECT_FALSE(fs::exists(PathFile(2, 5)));

  auto sent = services_->Requests(Service::kSimdata, "track-layout").at(0);
  EXPECT_EQ(sent.query, "simId=2&trackId=5");
  EXPECT_EQ(sent.Header("Authorization"), kToken);
  EXPECT_EQ(services_->Requests(Service::kSimdata, "track-layouts").at(0).query, "");
  EXPECT_EQ((fs::status(dir()).permissions() & fs::perms::all), fs::perms(0755));
  // A leftover .tmp file would mean the write did not end in a move.
  for (const auto& entry : fs::directory_iterator(dir())) EXPECT_NE(entry.path().extension(), ".tmp");
}

TEST_F(TrackLayoutsTest, TheSameVersionIsNotDownloadedAgain) {
  Put(LayoutFile(2, 5), LayoutText(5, 2, 3));
  Script("track-layouts", Listing({{5, 3}}));
  auto got = Make().Get(Context(), 2, 5);
  ASSERT_TRUE(got.layout.has_value());
  EXPECT_FALSE(got.error.has_value()) << Text(got);
  EXPECT_EQ(got.layout->Version, 3);
  // The listing alone is enough when its version equals the copy's.
  EXPECT_EQ(Count("track-layout"), 0u);
}

// Each case offers version 4 while version 3 is on disk. The one planted copy serves all cases,
// because no failure may overwrite or delete it.
TEST_F(TrackLayoutsTest, AFailedDownloadKeepsTheOlderCopy) {
  Put(LayoutFile(2, 5), LayoutText(5, 2, 3));
  struct Case {
    Reply reply;
    std::string error;
  };
  for (const Case& c : {
           Case{Reply::Status(500), "downloading the track layout: status 500"},
           Case{Reply::Status(200, LayoutText(6, 2, 4)), "asked for track 5 in sim 2, got track 6 in sim 2"},
           Case{Reply::Status(200, LayoutText(5, 3, 4)), "asked for track 5 in sim 2, got track 5 in sim 3"},
           Case{Reply::Status(200, R"({"trackId": 5, "simId": 2, "version": 4, "spline": {"points": [[0,0],[1,1]],
                "lapDistance": [0]}})"),
                "downloading the track layout: not a usable track layout"},
           Case{Reply::Status(200, R"({"trackId": 5, "simId": 2, "vers)"),
                "downloading the track layout: invalid JSON"},
           Case{Reply::Status(200, R"({"trackId": "5"})"),
                "downloading the track layout: cannot read string trackId into int64"},
       }) {
    Script("track-layouts", Listing({{5, 4}}));
    Script("track-layout", c.reply);
    auto got = Make().Get(Context(), 2, 5);
    ASSERT_TRUE(got.layout.has_value()) << c.error;
    EXPECT_EQ(got.layout->Version, 3);
    // rfind with position 0 is a prefix test; the parser's detail after the prefix is left open.
    EXPECT_EQ(Text(got).rfind(c.error, 0), 0u) << Text(got);
    // The file is read again because the returned layout alone would not show whether the bad
    // answer had been stored.
    EXPECT_EQ(ParseTrackLayout(Read(LayoutFile(2, 5)))->Version, 3);
  }
}

TEST_F(TrackLayoutsTest, NotFoundDeletesTheLayoutCopy) {
  Put(LayoutFile(2, 5), LayoutText(5, 2, 3));
  Script("track-layouts", Listing({{5, 4}}));
  Script("track-layout", Reply::Status(404));
  auto got = Make().Get(Context(), 2, 5);
  // Neither a layout nor an error is how Get says that the track has no layout.
  EXPECT_FALSE(got.layout.has_value());
  EXPECT_FALSE(got.error.has_value()) << Text(got);
  EXPECT_FALSE(fs::exists(LayoutFile(2, 5)));
}

// Copies are added step by step: first none, then a path copy, then a layout copy beside it. The
// last step shows which one is preferred.
TEST_F(TrackLayoutsTest, AFailedListingReturnsWhateverCopyThereIs) {
  TrackLayouts layouts = Make();
  Script("track-layouts", Reply::Status(401));
  auto none = layouts.Get(Context(), 2, 5);
  EXPECT_FALSE(none.layout.has_value());
  EXPECT_EQ(Text(none), "listing track layouts: status 401");

  PutPathCopy(2, 5, "\"p\"");
  Script("track-layouts", Reply::Status(403));
  auto from_path = layouts.Get(Context(), 2, 5);
  ASSERT_TRUE(from_path.layout.has_value());
  // These quarter steps can only come from the square path, so the layout was built from the path
  // copy.
  EXPECT_EQ(from_path.layout->Spline.LapDistance, (std::vector<double>{0, 0.25, 0.5, 0.75}));
  EXPECT_EQ(Text(from_path), "listing track layouts: status 403");

  Put(LayoutFile(2, 5), LayoutText(5, 2, 3));
  // The status is 200 but the version is a string, so the listing fails in decoding rather than by
  // status.
  Script("track-layouts", Reply::Status(200, R"({"layouts": [{"trackId": 5, "version": "3"}]})"));
  auto from_layout = layouts.Get(Context(), 2, 5);
  ASSERT_TRUE(from_layout.layout.has_value());
  // Version 3 identifies the layout copy; the path copy, still on disk, has version 1.
  EXPECT_EQ(from_layout.layout->Version, 3);
  EXPECT_EQ(Text(from_layout), "listing track layouts: cannot read string layouts.0.version into int64");
  // A failed listing changes no file.
  EXPECT_TRUE(fs::exists(PathFile(2, 5)));
  // After a failed listing no further request may go out.
  EXPECT_EQ(Count("track-layout") + Count("track-path"), 0u);
}

TEST_F(TrackLayoutsTest, AnUnlistedTrackUsesItsPathAndDropsTheLayoutCopy) {
  Put(LayoutFile(2, 5), LayoutText(5, 2, 3));
  Script("track-layouts", Listing({{6, 1}}));
  Script("track-path", Path(5, "\"v1\""));
  auto got = Make().Get(Context(), 2, 5);
  ASSERT_TRUE(got.layout.has_value()) << Text(got);
  EXPECT_FALSE(got.error.has_value()) << Text(got);
  // The path's text says sim 1; the layout carries the sim that was asked for.
  EXPECT_EQ(got.layout->SimID, 2);
  EXPECT_EQ(got.layout->Spline.LapDistance, (std::vector<double>{0, 0.25, 0.5, 0.75}));
  EXPECT_TRUE(got.layout->Sections.empty());
  EXPECT_FALSE(fs::exists(LayoutFile(2, 5)));
  // Compared as JSON values, so key order and spacing do not matter.
  EXPECT_EQ(Parsed(Read(PathFile(2, 5))), (Json{{"etag", "\"v1\""}, {"path", Parsed(PathText(5))}}));
  auto sent = services_->Requests(Service::kSimdata, "track-path").at(0);
  EXPECT_EQ(sent.query, "simId=2&trackId=5");
  // With no path copy at the start there is no tag to send.
  EXPECT_FALSE(sent.Header("If-None-Match").has_value());
}

TEST_F(TrackLayoutsTest, APathCopyIsRevalidatedWithItsETag) {
  PutPathCopy(2, 5, "\"v1\"");
  TrackLayouts layouts = Make();
  // Version 0 in the listing must act like a missing entry, which the empty listing further down
  // covers.
  Script("track-layouts", Listing({{5, 0}}));
  Script("track-path", Reply::Status(304));
  auto kept = layouts.Get(Context(), 2, 5);
  ASSERT_TRUE(kept.layout.has_value());
  EXPECT_FALSE(kept.error.has_value()) << Text(kept);
  EXPECT_EQ(services_->Requests(Service::kSimdata, "track-path").at(0).Header("If-None-Match"), "\"v1\"");

  Script("track-layouts", Listing({}));
  // An open track of two points has no closing side, so its ends lie at 0 and 1; a closed one
  // would give 0 and 0.5.
  Script("track-path", Reply::Status(200, R"({"trackId": 5, "simId": 1, "version": 2, "points": [[0,0],[2,0]],
    "pointToPoint": true})",
                                     {{"ETag", "\"v2\""}}));
  auto changed = layouts.Get(Context(), 2, 5);
  ASSERT_TRUE(changed.layout.has_value()) << Text(changed);
  EXPECT_EQ(changed.layout->Version, 2);
  EXPECT_EQ(changed.layout->Spline.LapDistance, (std::vector<double>{0, 1}));
  // The new tag must replace the old one, or the next request would revalidate against a path no
  // longer kept.
  EXPECT_EQ(Parsed(Read(PathFile(2, 5)))["etag"], "\"v2\"");
}

// Each case gives the answer, whether a copy is there beforehand and whether a layout should come
// back. In all of them the layout is expected just when there was a copy.
TEST_F(TrackLayoutsTest, PathAnswersOtherThanAFreshPath) {
  struct Case {
    bool copy;
    Reply reply;
    std::string error;  // empty: none
    bool layout;
  };
  for (const Case& c : {
           Case{false, Reply::Status(304), "downloading the track's path: not modified, with no copy", false},
           Case{true, Reply::Status(500), "downloading the track's path: status 500", true},
           Case{false, Reply::Status(500), "downloading the track's path: status 500", false},
           Case{true, Path(6, "x"), "downloading the track's path: asked for track 5, got track 6", true},
           Case{true, Reply::Status(200, R"({"trackId": 5, "version": 1, "points": [[1,1],[1,1]]})"),
                "downloading the track's path: the track's path has no length", true},
           Case{true, Reply::Status(200, R"({"trackId": 5, "version": 0, "points": [[1,1],[2,1]]})"),
                "downloading the track's path: not a usable track path", true},
           Case{true, Reply::Status(200, R"({"trackId": 5, "points": [[1,)"),
                "downloading the track's path: invalid JSON", true},
       }) {
    // Starts each case from a known state, since the previous one may have left its copy.
    fs::remove(PathFile(2, 5));
    if (c.copy) PutPathCopy(2, 5, "\"v1\"");
    Script("track-layouts", Listing({}));
    Script("track-path", c.reply);
    auto got = Make().Get(Context(), 2, 5);
    EXPECT_EQ(got.layout.has_value(), c.layout) << c.error;
    EXPECT_EQ(Text(got).rfind(c.error, 0), 0u) << Text(got);
    // Checks both directions: an error does not delete an existing copy, and it does not create
    // one either.
    EXPECT_EQ(fs::exists(PathFile(2, 5)), c.copy) << c.error;
  }
}

TEST_F(TrackLayoutsTest, NotFoundDeletesThePathCopy) {
  PutPathCopy(2, 5, "\"v1\"");
  Script("track-layouts", Listing({}));
  Script("track-path", Reply::Status(404));
  auto got = Make().Get(Context(), 2, 5);
  EXPECT_FALSE(got.layout.has_value());
  EXPECT_FALSE(got.error.has_value()) << Text(got);
  // Unlike the failures above, a 404 says the path is gone, so the copy goes too.
  EXPECT_FALSE(fs::exists(PathFile(2, 5)));
}

TEST_F(TrackLayoutsTest, ASendFailureKeepsThePathCopy) {
  PutPathCopy(2, 5, "\"v1\"");
  Script("track-layouts", Listing({}));
  // Were this 404 to get through, the copy would be deleted and no layout returned, so the checks
  // below can pass only if the send itself failed.
  Reply held = Reply::Status(404);
  held.hold_headers = true;
  Script("track-path", held);
  auto [ctx, cancel] = WithCancel(Context());
  TrackLayouts layouts = Make();
  // Get blocks on the held answer, so it runs in a task of its own while this thread cancels it.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return layouts.Get(ctx, 2, 5); });
  // Waits until the path request has arrived, so the cancellation hits that request and not the
  // listing before it.
  ASSERT_TRUE(services_->WaitForRequests(Service::kSimdata, "track-path", 1, 30s));
  cancel();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto got = pending.get();
  services_->Release();
  EXPECT_TRUE(got.layout.has_value());
  EXPECT_TRUE(got.error.has_value());
  EXPECT_TRUE(fs::exists(PathFile(2, 5)));
}

// Tests the cut from both sides: padding after the JSON may be lost without harm, while padding
// before it pushes all the JSON past the limit.
TEST_F(TrackLayoutsTest, AnswersAreCutAt16MiB) {
  std::string text = LayoutText(5, 2, 4);
  // The first kAnswerLimit bytes are the whole layout followed by spaces, which still parses.
  std::string padded = text + std::string(kAnswerLimit, ' ');
  Script("track-layouts", Listing({{5, 4}}));
  Script("track-layout", Reply::Status(200, padded));
  auto cut = Make().Get(Context(), 2, 5);
  ASSERT_TRUE(cut.layout.has_value()) << Text(cut);
  EXPECT_FALSE(cut.error.has_value()) << Text(cut);
  EXPECT_EQ(cut.layout->Raw.size(), kAnswerLimit);
  EXPECT_EQ(fs::file_size(LayoutFile(2, 5)), kAnswerLimit);

  std::string late = std::string(kAnswerLimit, ' ') + text;
  // The stored copy has version 4, so version 5 is needed to cause another download.
  Script("track-layouts", Listing({{5, 5}}));
  Script("track-layout", Reply::Status(200, late));
  auto unreadable = Make().Get(Context(), 2, 5);
  // 16 MiB is 16777216 bytes, all of them spaces here, so the parser reaches the end at the byte
  // after them.
  EXPECT_EQ(Text(unreadable), "downloading the track layout: invalid JSON at byte 16777217");
}

// Every entry leaves one bad file, and a failed listing then makes Get return any copy it can
// read. No layout therefore means the file was rejected.
TEST_F(TrackLayoutsTest, UnusableCopiesCountAsNone) {
  // Reading a FIFO that nobody writes to would hang, so this case passes only if the file type is
  // checked first.
  auto fifo = [&](const fs::path& file) {
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  };
  std::vector<std::function<void()>> damage = {
      [&] { Put(LayoutFile(2, 5), LayoutText(5, 2, 3).substr(0, 40)); },
      [&] { Put(LayoutFile(2, 5), R"({"trackId": 5, "simId": 2, "version": "3"})"); },
      [&] { Put(LayoutFile(2, 5), LayoutText(6, 2, 3)); },
      [&] { Put(LayoutFile(2, 5), LayoutText(5, 3, 3)); },
      [&] { fs::create_directories(LayoutFile(2, 5)); },
      [&] { fifo(LayoutFile(2, 5)); },
      [&] {
        Put(LayoutFile(2, 5), "");
        // Makes the file 64 MiB without writing that much data; twice the 16 MiB answer limit is
        // the most a copy may have.
        fs::resize_file(LayoutFile(2, 5), 64u << 20);
      },
      [&] { Put(PathFile(2, 5), R"({"etag": "x", "path": {"trackId": 6, "version": 1, "points": [[0,0],[1,1]]}})"); },
      [&] { Put(PathFile(2, 5), R"({"etag": 5, "path": {"trackId": 5, "version": 1, "points": [[0,0],[1,1]]}})"); },
      [&] { Put(PathFile(2, 5), R"({"etag": "x", "path": "not a path"})"); },
      [&] { Put(PathFile(2, 5), R"({"etag": "x", "path": {"trackId": 5, "version": 1, "points": [[0,0],[0,0]]}})"); },
  };
  for (std::size_t i = 0; i < damage.size(); ++i) {
    // Removes the previous damage, so each case stands alone.
    fs::remove_all(dir());
    damage[i]();
    Script("track-layouts", Reply::Status(500));
    auto got = Make().Get(Context(), 2, 5);
    EXPECT_FALSE(got.layout.has_value()) << i;
    EXPECT_EQ(Text(got), "listing track layouts: status 500") << i;
  }
  // A damaged path copy gives no ETag to revalidate with.
  Script("track-layouts", Listing({}));
  // The last damaged file is still there, with the tag "x" and a path of no length. Sending that
  // tag could bring a 304 with nothing to show for it.
  Script("track-path", Path(5, "\"v3\""));
  auto fresh = Make().Get(Context(), 2, 5);
  ASSERT_TRUE(fresh.layout.has_value()) << Text(fresh);
  EXPECT_FALSE(services_->Requests(Service::kSimdata, "track-path").back().Header("If-None-Match").has_value());
}

TEST_F(TrackLayoutsTest, AFailedWriteStillGivesTheFreshLayout) {
  // The cache folder's parent is a file, so the folder cannot be made.
  Put(scratch_.path() / "cache", "not a folder");
  Script("track-layouts", Listing({{5, 4}}));
  Script("track-layout", Reply::Status(200, LayoutText(5, 2, 4)));
  auto layout = Make().Get(Context(), 2, 5);
  ASSERT_TRUE(layout.layout.has_value());
  // The layout and the error come together: the download succeeded and only keeping it failed.
  EXPECT_EQ(Text(layout).rfind("keeping a copy of the track layout: ", 0), 0u) << Text(layout);

  // The second half checks the same rule for a layout built from a path, which is written in a
  // different method.
  Script("track-layouts", Listing({}));
  Script("track-path", Path(5, "e"));
  auto path = Make().Get(Context(), 2, 5);
  ASSERT_TRUE(path.layout.has_value());
  EXPECT_EQ(Text(path).rfind("keeping a copy of the track's path: ", 0), 0u) << Text(path);
}

TEST_F(TrackLayoutsTest, ConcurrentGetsReplaceTheCopyWhole) {
  // Defaults are used because the number of requests depends on timing: a task may find a copy
  // that another has just written.
  services_->SetDefault(Service::kSimdata, "track-layouts", Listing({{5, 4}}));
  // 2000 points make the file long enough for overlapping writes to matter.
  services_->SetDefault(Service::kSimdata, "track-layout", Reply::Status(200, LayoutText(5, 2, 4, 2000)));
  TrackLayouts layouts = Make();
  std::vector<std::future<LayoutResult>> pending;
  for (int i = 0; i < 6; ++i) {
    pending.push_back(std::async(std::launch::async, [&] {
      // Removing the copy first makes downloads, and so writes to the same file, more likely to
      // overlap.
      fs::remove(LayoutFile(2, 5));
      return layouts.Get(Context(), 2, 5);
    }));
  }
  for (auto& p : pending) {
    auto got = p.get();
    EXPECT_TRUE(got.layout.has_value());
    EXPECT_FALSE(got.error.has_value()) << Text(got);
  }
  // Whichever task wrote last, the file must be one complete answer and not a mixture.
  EXPECT_EQ(Read(LayoutFile(2, 5)), LayoutText(5, 2, 4, 2000));
  for (const auto& entry : fs::directory_iterator(dir())) EXPECT_NE(entry.path().extension(), ".tmp");
}

// With the program's authenticated client: the user's ID token goes with
// every request and appears in no error.
class SignedInTrackLayoutsTest : public TrackLayoutsTest {
 protected:
  void SetUp() override {
    TrackLayoutsTest::SetUp();
    if (HasFatalFailure()) return;
    short_.emplace(pool_, 30s);
    // The credentials must be stored before LoadUserDetails runs, as the user is expected to be
    // signed in right after it.
    ASSERT_TRUE(credentials_->Save({services_->IssueRefreshToken(), "user-1", "", ""}));
    login::UserDetailsOptions user;
    user.domains = &*domains_;
    user.client = &*short_;
    user.credentials = credentials_;
    user_ = login::LoadUserDetails(user);
    ASSERT_TRUE(user_->SignedIn());
  }

  std::optional<httpclient::Client> short_;
  std::shared_ptr<login::MemoryCredentials> credentials_ = std::make_shared<login::MemoryCredentials>();
  // Declared after short_ and so destroyed before it, because its options were given a pointer to
  // that client.
  std::shared_ptr<login::UserDetails> user_;
};

// Collects the error texts of five failures: three of the listing, one of the layout and one of
// the path. It then searches each for every issued token.
TEST_F(SignedInTrackLayoutsTest, TheIdTokenTravelsButIsNeverInAnError) {
  auto auth = AuthenticatedBy(std::make_shared<requests::Client>(user_, &*short_));
  TrackLayouts layouts = Make(auth);
  std::vector<std::string> errors;
  for (Reply reply : {Reply::Status(500), Reply::Status(401), [] {
                        Reply r;
                        // The third reply is a dropped connection, so the error comes from sending
                        // and not from a status.
                        r.drop = true;
                        return r;
                      }()}) {
    Script("track-layouts", reply);
    errors.push_back(Text(layouts.Get(Context(), 2, 5)));
  }
  Script("track-layouts", Listing({{5, 1}}));
  Script("track-layout", Reply::Status(502));
  errors.push_back(Text(layouts.Get(Context(), 2, 5)));
  Script("track-layouts", Listing({}));
  Script("track-path", Reply::Status(418));
  errors.push_back(Text(layouts.Get(Context(), 2, 5)));

  auto tokens = services_->IssuedIdTokens();
  // Without at least one token the search below would pass without checking anything.
  ASSERT_FALSE(tokens.empty());
  for (const auto& sent : services_->Requests(Service::kSimdata, "track-layouts")) {
    EXPECT_EQ(sent.Header("Authorization"), tokens.back());
  }
  EXPECT_EQ(services_->Requests(Service::kSimdata, "track-path").at(0).Header("Authorization"), tokens.back());
  for (const auto& error : errors) {
    // An empty text would also pass the search, so each failure must really have produced a
    // message.
    EXPECT_FALSE(error.empty());
    for (const auto& token : tokens) EXPECT_EQ(error.find(token), std::string::npos) << error;
  }

  ASSERT_TRUE(user_->SignOut(Context()).has_value());
  // Planted after signing out, to show that a copy on disk is still returned when no request can
  // be authenticated.
  PutPathCopy(2, 5, "\"v1\"");
  auto signed_out = layouts.Get(Context(), 2, 5);
  ASSERT_TRUE(signed_out.layout.has_value());
  ASSERT_TRUE(signed_out.error.has_value());
  // The cause must stay recognisable through the "listing track layouts" wrapping, so that a
  // caller can tell being signed out from other failures.
  EXPECT_TRUE(Is(*signed_out.error, requests::kNotSignedIn)) << Text(signed_out);
  EXPECT_EQ(Text(signed_out).rfind("listing track layouts: ", 0), 0u);
}

}  // namespace
}  // namespace kivo::simdata
