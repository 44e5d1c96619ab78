#include "velmora-common/ImageMatchSet.h"

#include "common/Global.h"

#include "tests/common/support/FileText.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using velmora_test::ScopedEnv;
using velmora_test::TempDir;
using ImagePtr = ImageMatchSet::ImagePtr;
using MatchList = ImageMatchSet::MatchList;

MatchedPoint match(double x1, double y1, double x2, double y2, float s1 = 1.5f, float s2 = 2.5f, float o1 = 0.25f,
                   float o2 = -0.5f) {
  MatchedPoint m;
  m.point1 = vw::Vector2(x1, y1);
  m.point2 = vw::Vector2(x2, y2);
  m.scale1 = s1;
  m.scale2 = s2;
  m.orientation1 = o1;
  m.orientation2 = o2;
  return m;
}

// Lists compare through their XML text: every field, to the last digit.
std::string text_of(const MatchList& list) { return to_xml(list).to_string(); }

MatchList swapped(const MatchList& list) {
  MatchList out;
  for (const MatchedPoint& m : list) out.push_back(m.swap());
  return out;
}

// A store whose matches are canned: the list of a pair is one match per
// character of the two file names, and every computation is counted.
class FakeMatchSet : public ImageMatchSet {
public:
  void compute_matches(ImagePtr a, ImagePtr b, MatchList& out) override {
    ++matches_computed;
    find_or_compute_features(a);
    find_or_compute_features(b);
    std::set<std::string> holding;
    for (const auto& [picture, keypoints] : m_feature_sets) holding.insert(picture->m_filename.string());
    held_during_pair.push_back(holding);
    out = canned(a, b);
  }
  void compute_features(ImagePtr p, KeypointList& out) override {
    ++features_computed;
    out.assign(3, vw::ip::InterestPoint(1, 2));
    (void)p;
  }
  static MatchList canned(const ImagePtr& a, const ImagePtr& b) {
    MatchList list;
    const size_t n = a->m_filename.string().size() + b->m_filename.string().size();
    for (size_t i = 0; i < n; ++i) list.push_back(match(i + 0.125, 2.0 * i, i * 1.0 / 3, -double(i), float(i)));
    return list;
  }

  int matches_computed = 0;
  int features_computed = 0;
  std::vector<std::set<std::string>> held_during_pair;
};

ImagePtr picture(const std::string& path) { return std::make_shared<StitcherImage>(path); }

TEST(ImageMatchSet, AddedMatchesAreKeptSwappedForTheReversePair) {
  FakeMatchSet set;
  ImagePtr a = picture("/p/a.jpg"), b = picture("/p/b.jpg");
  const MatchList list = {match(1, 2, 3, 4, 5, 6, 7, 8), match(9, 10, 11, 12, 13, 14, 15, 16)};
  EXPECT_FALSE(set.find_matches(a, b));
  set.add_matches(a, b, list);

  EXPECT_EQ(text_of(*set.find_matches(a, b)), text_of(list));
  const MatchList& reverse = *set.find_matches(b, a);
  ASSERT_EQ(reverse.size(), 2u);
  EXPECT_EQ(reverse[0].point1, vw::Vector2(3, 4));
  EXPECT_EQ(reverse[0].point2, vw::Vector2(1, 2));
  EXPECT_EQ(reverse[1].scale1, 14);
  EXPECT_EQ(reverse[1].scale2, 13);
  EXPECT_EQ(reverse[1].orientation1, 16);
  EXPECT_EQ(reverse[1].orientation2, 15);

  // Deleting one direction leaves the other.
  set.delete_matches(a, b);
  EXPECT_FALSE(set.find_matches(a, b));
  EXPECT_TRUE(set.find_matches(b, a));
}

TEST(ImageMatchSet, PairsAreKeyedByPictureNotByFileName) {
  FakeMatchSet set;
  ImagePtr a = picture("/p/a.jpg"), b = picture("/p/b.jpg"), same_name = picture("/p/a.jpg");
  set.add_matches(a, b, {match(1, 2, 3, 4)});
  EXPECT_FALSE(set.find_matches(same_name, b));
}

class MatchSetWithHome : public ::testing::Test {
protected:
  MatchSetWithHome() : m_home("HOME", m_folder.path().c_str()) {
    std::filesystem::create_directory(m_folder / "Velmoras");
    ImageMatchSet::s_use_disk_cache_for_matches = false;
  }
  ~MatchSetWithHome() override { ImageMatchSet::s_use_disk_cache_for_matches = false; }

  std::string cache() const { return m_folder / "Velmoras/Cache"; }
  // A picture file that exists, so the cache can take its size and time.
  ImagePtr picture_file(const std::string& name, const std::string& content = "picture") {
    return picture(m_folder.write(name, content));
  }

  TempDir m_folder;
  ScopedEnv m_home;
};

TEST_F(MatchSetWithHome, ComputedOnceAndStoredForBothDirections) {
  FakeMatchSet set;
  ImagePtr a = picture("/p/a.jpg"), b = picture("/p/bb.jpg");
  auto list = set.find_or_compute_matches(a, b);
  EXPECT_EQ(set.matches_computed, 1);
  EXPECT_EQ(text_of(*list), text_of(FakeMatchSet::canned(a, b)));
  // The stored list itself is handed out, and the reverse pair is not computed.
  EXPECT_EQ(set.find_or_compute_matches(a, b), list);
  EXPECT_EQ(set.find_or_compute_matches(b, a)->size(), list->size());
  EXPECT_EQ(set.matches_computed, 1);
  // With the cache off, the folder is made all the same, and nothing is in it.
  EXPECT_TRUE(std::filesystem::is_directory(cache()));
  EXPECT_TRUE(std::filesystem::is_empty(cache()));

  // A pair with only one direction stored is computed again and replaces both.
  set.delete_matches(b, a);
  set.m_match_sets[{a, b}] = std::make_shared<MatchList>();
  set.find_or_compute_matches(b, a);
  EXPECT_EQ(set.matches_computed, 2);
  EXPECT_EQ(set.find_matches(a, b)->size(), list->size());
}

TEST_F(MatchSetWithHome, KeypointsAreFreedAfterAPicturesLastPair) {
  FakeMatchSet set;
  ImagePtr p0 = picture("/p/0.jpg"), p1 = picture("/p/1.jpg"), p2 = picture("/p/2.jpg"), p3 = picture("/p/3.jpg");
  // A row of three above one picture: p1 is last used in pair 1, p0 in pair 2.
  set.match_pairs({{p0, p1}, {p1, p2}, {p0, p3}, {p2, p3}});
  EXPECT_EQ(set.features_computed, 4);  // each picture once, never again after freeing
  ASSERT_EQ(set.held_during_pair.size(), 4u);
  EXPECT_EQ(set.held_during_pair[1], (std::set<std::string>{"/p/0.jpg", "/p/1.jpg", "/p/2.jpg"}));
  EXPECT_EQ(set.held_during_pair[2], (std::set<std::string>{"/p/0.jpg", "/p/2.jpg", "/p/3.jpg"}));
  EXPECT_EQ(set.held_during_pair[3], (std::set<std::string>{"/p/2.jpg", "/p/3.jpg"}));
  EXPECT_TRUE(set.m_feature_sets.empty());
  EXPECT_EQ(set.m_match_sets.size(), 8u);
}

TEST_F(MatchSetWithHome, MatchPairsStopsAtARequestedAbort) {
  FakeMatchSet set;
  vw::ProgressCallback progress;
  progress.request_abort();
  EXPECT_THROW(set.match_pairs({{picture("/a"), picture("/b")}}, progress), vw::Aborted);
  EXPECT_EQ(set.matches_computed, 0);
}

// Safe on several workers: canned lists, counted keypoint computations, and
// a reading error for every picture whose name holds "bad".
class WorkerMatchSet : public ImageMatchSet {
public:
  void compute_matches(ImagePtr a, ImagePtr b, MatchList& out) override {
    // match_pairs has computed both lists before any worker asks for them
    // (a list still being computed is empty).
    for (const ImagePtr& p : {a, b})
      if (!find_features(p) || find_features(p)->size() != 3) throw std::logic_error("keypoints missing during matching");
    ++matches_computed;
    out = FakeMatchSet::canned(a, b);
  }
  void compute_features(ImagePtr p, KeypointList& out) override {
    ++features_computed;
    if (p->m_filename.string().find("bad") != std::string::npos)
      throw std::runtime_error("cannot read " + p->m_filename.string());
    out.assign(3, vw::ip::InterestPoint(1, 2));
  }
  std::atomic<int> features_computed{0};
  std::atomic<int> matches_computed{0};
};

// The neighbour pairs of a grid of pictures named by `name(x, y)`, row by row.
std::vector<ImageMatchSet::ImagePair> grid_pairs(int cols, int rows,
                                                 const std::function<std::string(int, int)>& name) {
  std::vector<std::vector<ImagePtr>> cells(static_cast<size_t>(rows));
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) cells[size_t(y)].push_back(picture(name(x, y)));
  std::vector<ImageMatchSet::ImagePair> pairs;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      if (x + 1 < cols) pairs.emplace_back(cells[size_t(y)][size_t(x)], cells[size_t(y)][size_t(x + 1)]);
      if (y + 1 < rows) pairs.emplace_back(cells[size_t(y)][size_t(x)], cells[size_t(y + 1)][size_t(x)]);
    }
  return pairs;
}

class MatchSetOnWorkers : public MatchSetWithHome {
protected:
  MatchSetOnWorkers() : m_saved_threads(global::max_num_threads) {}
  ~MatchSetOnWorkers() override { global::max_num_threads = m_saved_threads; }
  int m_saved_threads;
};

TEST_F(MatchSetOnWorkers, EveryWorkerCountGivesTheSameStore) {
  const auto name = [](int x, int y) { return "/p/" + std::to_string(x) + "_" + std::to_string(y) + ".jpg"; };
  std::string expected;
  for (int threads : {1, 3, 8}) {
    global::max_num_threads = threads;
    WorkerMatchSet set;
    const auto pairs = grid_pairs(7, 5, name);
    // A pair given twice, the second time the other way round, is matched once.
    std::vector<ImageMatchSet::ImagePair> with_repeat = pairs;
    with_repeat.insert(with_repeat.begin() + 3, {pairs[1].second, pairs[1].first});
    set.match_pairs(with_repeat);
    EXPECT_EQ(set.features_computed.load(), 35) << threads << " workers";
    // Each pair once, also those matched while an earlier window finished.
    EXPECT_EQ(set.matches_computed.load(), int(pairs.size())) << threads << " workers";
    EXPECT_TRUE(set.m_feature_sets.empty()) << threads << " workers";
    EXPECT_EQ(set.m_match_sets.size(), 2 * pairs.size()) << threads << " workers";
    const std::string text = set.to_xml().to_string();
    if (expected.empty()) expected = text;
    EXPECT_TRUE(text == expected) << threads << " workers";
  }
}

TEST_F(MatchSetOnWorkers, AReadingErrorComesAtItsPairWithTheEarlierPairsStored) {
  // The unreadable picture and the first pair that uses it (the pair from
  // the picture above). With 4 workers the windows hold 16 pairs; (2, 2) is
  // first needed in the second window, but its keypoints are computed in the
  // first one's last round, by a worker that would otherwise wait.
  struct Case {
    int x, y;
    size_t first;
  };
  for (const Case bad : {Case{4, 2, 20}, Case{2, 2, 16}}) {
    const std::string bad_name = "/p/bad" + std::to_string(bad.x) + "_" + std::to_string(bad.y);
    const auto name = [&](int x, int y) {
      return "/p/" + std::string(x == bad.x && y == bad.y ? "bad" : "ok") + std::to_string(x) + "_" + std::to_string(y);
    };
    for (int threads : {1, 4}) {
      global::max_num_threads = threads;
      WorkerMatchSet set;
      const auto pairs = grid_pairs(6, 4, name);
      size_t first = 0;
      while (pairs[first].second->m_filename.string() != bad_name) ++first;
      ASSERT_EQ(first, bad.first);
      try {
        set.match_pairs(pairs);
        ADD_FAILURE() << "no error with " << threads << " workers";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + bad_name);
      }
      EXPECT_EQ(set.m_match_sets.size(), 2 * first) << bad_name << ", " << threads << " workers";
      EXPECT_FALSE(set.find_matches(pairs[first].first, pairs[first].second));
    }
  }
}

TEST_F(MatchSetWithHome, CacheFileNames) {
  FakeMatchSet set;
  EXPECT_EQ(set.match_cache_filename(picture("/data/p/a.jpg"), picture("/data/p/b.jpg")),
            cache() + "/match._data_p_a.jpg___data_p_b.jpg.xml");
  // The order of the pair counts; backslashes and colons are replaced too.
  EXPECT_EQ(set.match_cache_filename(picture("/d/b:1.jpg"), picture("/d/a\\2.jpg")),
            cache() + "/match._d_b_1.jpg___d_a_2.jpg.xml");
  // A relative name is taken from the working directory and simplified.
  const std::string cwd = std::filesystem::current_path().string();
  std::string expected_a = cwd + "/x/a.jpg";
  for (char& c : expected_a)
    if (c == '/') c = '_';
  EXPECT_EQ(set.match_cache_filename(picture("./x/../x/a.jpg"), picture("/b.jpg")),
            cache() + "/match." + expected_a + "___b.jpg.xml");
  // A symbolic link is followed to its target.
  const std::string target = m_folder.write("real.jpg", "x");
  std::filesystem::create_symlink(target, m_folder / "link.jpg");
  EXPECT_EQ(set.match_cache_filename(picture(m_folder / "link.jpg"), picture("/b.jpg")),
            set.match_cache_filename(picture(target), picture("/b.jpg")));

  struct stat info;
  ASSERT_EQ(::stat(cache().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(MatchSetWithHome, CachedMatchesAreReadBackInALaterRun) {
  ImageMatchSet::s_use_disk_cache_for_matches = true;
  ImagePtr a = picture_file("a.jpg"), b = picture_file("b.jpg");
  std::string name;
  {
    LogCapture log;
    FakeMatchSet first;
    first.find_or_compute_matches(a, b);
    name = first.match_cache_filename(a, b);
    EXPECT_NE(log.text().find("Wrote " + std::to_string(FakeMatchSet::canned(a, b).size()) +
                              " matches to cache file " + name + " for "),
              std::string::npos);
  }
  EXPECT_TRUE(velmora_test::file_text(name).starts_with("<vector>\n <picture1>\n  <MatchCacheKey>"));

  LogCapture log;
  FakeMatchSet second;
  auto list = second.find_or_compute_matches(a, b);
  EXPECT_EQ(second.matches_computed, 0);
  EXPECT_EQ(second.features_computed, 0);
  EXPECT_EQ(text_of(*list), text_of(FakeMatchSet::canned(a, b)));
  EXPECT_EQ(text_of(*second.find_matches(b, a)), text_of(swapped(FakeMatchSet::canned(a, b))));
  EXPECT_NE(log.text().find("Read " + std::to_string(list->size()) + " matches from cache file " + name + " for " +
                            a->info() + " + " + b->info() + "\n"),
            std::string::npos);
}

TEST_F(MatchSetWithHome, ADamagedOrStaleCacheEntryIsComputedAgain) {
  ImageMatchSet::s_use_disk_cache_for_matches = true;
  ImagePtr a = picture_file("a.jpg"), b = picture_file("b.jpg");
  const std::string name = FakeMatchSet().match_cache_filename(a, b);
  const MatchList expected = FakeMatchSet::canned(a, b);
  auto run = [&](const std::string& why) {
    FakeMatchSet set;
    EXPECT_EQ(text_of(*set.find_or_compute_matches(a, b)), text_of(expected)) << why;
    EXPECT_EQ(set.matches_computed, 1) << why;
  };

  struct Damage {
    const char* why;
    std::string content;
  };
  const Damage damages[] = {
      {"not XML", "<vector>\n <elt>\n  <MatchedPoint>"},
      {"a match without its fields", "<vector>\n <elt>\n  <MatchedPoint>\n  </MatchedPoint>\n </elt>\n</vector>\n"},
      {"a wrong root", "<map>\n</map>\n"},
      {"empty", ""},
  };
  for (const Damage& damage : damages) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << damage.content;
    LogCapture log;
    vw::set_debug_level(10);  // the warning shows at the usual threshold of a user's log
    run(damage.why);
    EXPECT_NE(log.text().find("Ignoring damaged cache file " + name + ": "), std::string::npos) << damage.why;
    // The entry was written again, whole.
    EXPECT_TRUE(velmora_test::file_text(name).ends_with("</vector>\n")) << damage.why;
  }

  // An entry from a file list without picture keys (a list alone) is not believed.
  XmlNode bare = to_xml(MatchList{match(1, 1, 1, 1)});
  bare.to_file(name);
  run("no keys");

  // The picture file replaced under the same name: the key no longer fits.
  {
    FakeMatchSet set;
    set.find_or_compute_matches(a, b);
    EXPECT_EQ(set.matches_computed, 0);
  }
  std::ofstream(a->m_filename, std::ios::trunc) << "another picture";
  run("picture replaced");
  // Same size, another modification time.
  std::filesystem::last_write_time(b->m_filename,
                                   std::filesystem::last_write_time(b->m_filename) + std::chrono::seconds(10));
  run("picture touched");
}

TEST_F(MatchSetWithHome, AnEntryThatCannotBeWrittenLeavesTheMatchesInMemory) {
  ImageMatchSet::s_use_disk_cache_for_matches = true;
  // Something that is not a folder stands where the cache folder belongs.
  std::ofstream(cache()) << "in the way";
  ImagePtr a = picture_file("a.jpg"), b = picture_file("b.jpg");
  LogCapture log;
  FakeMatchSet set;
  EXPECT_EQ(set.find_or_compute_matches(a, b)->size(), FakeMatchSet::canned(a, b).size());
  EXPECT_NE(log.text().find("Could not write cache file "), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("Wrote "), std::string::npos);
}

// ---------------------------------------------------------------------------
// The XML form.

struct Project {
  ImagePtr a = picture("/data/p/a.jpg"), b = picture("/data/p/b.jpg"), c = picture("/data/q/c.jpg");
  ImageMatchSet::ImageMap images() const {
    return {{a->m_filename, a}, {b->m_filename, b}, {c->m_filename, c}};
  }
};

TEST(ImageMatchSetXml, RoundTripKeepsEveryListUnderItsPictures) {
  Project project;
  FakeMatchSet written;
  written.add_matches(project.a, project.b, {match(0.1, 1e-300, 1234.5678901234567, -2, 1.0f / 3, 7, -3.1f, 3.1f)});
  written.add_matches(project.c, project.a, {});
  written.add_matches(project.b, project.c, FakeMatchSet::canned(project.b, project.c));
  written.find_or_compute_features(project.a);
  const std::string text = written.to_xml().to_string();

  FakeMatchSet read;
  read.add_matches(project.a, project.c, {match(5, 5, 5, 5)});  // replaced by the file's
  read.from_xml(XmlNode::from_string(text), project.images());
  EXPECT_EQ(read.to_xml().to_string(), text);
  ASSERT_EQ(read.m_match_sets.size(), 6u);
  for (const auto& [pair, list] : written.m_match_sets)
    EXPECT_EQ(text_of(*read.find_matches(pair.first, pair.second)), text_of(*list))
        << pair.first->m_filename << " " << pair.second->m_filename;
  EXPECT_TRUE(read.find_matches(project.a, project.c)->empty());
  // Keypoints are never written and never read.
  EXPECT_TRUE(read.m_feature_sets.empty());
}

TEST(ImageMatchSetXml, TextForm) {
  Project project;
  FakeMatchSet set;
  set.add_matches(project.b, project.a, {match(1.5, 2, 3, 4, 0.5f, 2, 0.25f, -1)});
  set.add_matches(project.c, project.b, {});
  // Both directions, keyed by file names in order; feature_sets always 0.
  EXPECT_EQ(set.to_xml().to_string(),
            "<ImageMatchSet>\n <version>1</version>\n <match_sets>\n  <map>\n"
            "   <elt>\n    <pair>\n     <first>\n      <pair>\n       <first>/data/p/a.jpg</first>\n"
            "       <second>/data/p/b.jpg</second>\n      </pair>\n     </first>\n     <second>\n"
            "      <vector>\n       <elt>\n        <MatchedPoint>\n         <version>1</version>\n"
            "         <point1>\n          <vector>\n           <elt>3</elt>\n           <elt>4</elt>\n"
            "          </vector>\n         </point1>\n         <point2>\n          <vector>\n"
            "           <elt>1.5</elt>\n           <elt>2</elt>\n          </vector>\n         </point2>\n"
            "         <scale1>2</scale1>\n         <scale2>0.5</scale2>\n"
            "         <orientation1>-1</orientation1>\n         <orientation2>0.25</orientation2>\n"
            "        </MatchedPoint>\n       </elt>\n      </vector>\n     </second>\n    </pair>\n   </elt>\n"
            "   <elt>\n    <pair>\n     <first>\n      <pair>\n       <first>/data/p/b.jpg</first>\n"
            "       <second>/data/p/a.jpg</second>\n      </pair>\n     </first>\n     <second>\n"
            "      <vector>\n       <elt>\n        <MatchedPoint>\n         <version>1</version>\n"
            "         <point1>\n          <vector>\n           <elt>1.5</elt>\n           <elt>2</elt>\n"
            "          </vector>\n         </point1>\n         <point2>\n          <vector>\n"
            "           <elt>3</elt>\n           <elt>4</elt>\n          </vector>\n         </point2>\n"
            "         <scale1>0.5</scale1>\n         <scale2>2</scale2>\n"
            "         <orientation1>0.25</orientation1>\n         <orientation2>-1</orientation2>\n"
            "        </MatchedPoint>\n       </elt>\n      </vector>\n     </second>\n    </pair>\n   </elt>\n"
            "   <elt>\n    <pair>\n     <first>\n      <pair>\n       <first>/data/p/b.jpg</first>\n"
            "       <second>/data/q/c.jpg</second>\n      </pair>\n     </first>\n     <second>\n"
            "      <vector></vector>\n     </second>\n    </pair>\n   </elt>\n"
            "   <elt>\n    <pair>\n     <first>\n      <pair>\n       <first>/data/q/c.jpg</first>\n"
            "       <second>/data/p/b.jpg</second>\n      </pair>\n     </first>\n     <second>\n"
            "      <vector></vector>\n     </second>\n    </pair>\n   </elt>\n"
            "  </map>\n </match_sets>\n <feature_sets>0</feature_sets>\n</ImageMatchSet>\n");
}

TEST(ImageMatchSetXml, OneDirectionInTheFileGivesOneDirectionInTheStore) {
  Project project;
  FakeMatchSet written;
  written.add_matches(project.a, project.b, {match(1, 2, 3, 4)});
  written.delete_matches(project.b, project.a);
  FakeMatchSet read;
  read.from_xml(written.to_xml(), project.images());
  EXPECT_TRUE(read.find_matches(project.a, project.b));
  EXPECT_FALSE(read.find_matches(project.b, project.a));
}

TEST(ImageMatchSetXml, ReadingErrors) {
  Project project;
  FakeMatchSet written;
  written.add_matches(project.a, project.b, {match(1, 2, 3, 4)});
  const XmlNode good = written.to_xml();

  // A file name that names no picture of the project; the second name of an
  // entry is looked up first.
  FakeMatchSet read;
  ImageMatchSet::ImageMap only_b = {{project.b->m_filename, project.b}};
  try {
    read.from_xml(good, {});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "While parsing xml, cannot find StitcherImage for filename /data/p/b.jpg");
  }
  // (a, b) comes first and fails on a: the store is left empty.
  EXPECT_THROW(read.from_xml(good, only_b), std::runtime_error);
  EXPECT_TRUE(read.m_match_sets.empty());

  // A damaged map leaves the store as it was.
  FakeMatchSet kept;
  kept.add_matches(project.a, project.c, {match(1, 1, 1, 1)});
  XmlNode damaged = XmlNode::from_string(good.to_string());
  damaged.get_child("match_sets").children().front().second.children().clear();
  EXPECT_THROW(kept.from_xml(damaged, project.images()), std::runtime_error);
  EXPECT_EQ(kept.m_match_sets.size(), 2u);
  EXPECT_THROW(kept.from_xml(XmlNode("VelmoraImageMatchSet"), project.images()), std::runtime_error);
  EXPECT_EQ(kept.m_match_sets.size(), 2u);

  // Without "feature_sets" the lists are read, then the error comes.
  XmlNode no_features("ImageMatchSet");
  no_features.add_child("version", 1);
  no_features.children().push_back(good.children()[1]);
  try {
    kept.from_xml(no_features, project.images());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not find field 'feature_sets' in <ImageMatchSet>"));
  }
  EXPECT_EQ(kept.m_match_sets.size(), 2u);
  EXPECT_TRUE(kept.find_matches(project.a, project.b));
  // Any content of "feature_sets" is accepted.
  XmlNode odd_features = XmlNode::from_string(good.to_string());
  odd_features.children().back().second = XmlNode("vector");
  EXPECT_NO_THROW(kept.from_xml(odd_features, project.images()));
}

}  // namespace
