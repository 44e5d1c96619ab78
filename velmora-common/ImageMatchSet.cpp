// Match store, match cache and the match set's XML form.
#include "velmora-common/ImageMatchSet.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <vw/Core/Log.h>

#include "common/FilenameUtils.h"
#include "common/Global.h"
#include "common/ParallelFor.h"
#include "lowe-sift/key_util.h"
#include "velmora-common/Paths.h"

bool ImageMatchSet::s_use_disk_cache_for_matches = false;
bool ImageMatchSet::s_use_disk_cache_for_features = false;

namespace {

using MatchListPtr = ImageMatchSet::MatchListPtr;
using NamePair = ImageMatchSet::NamePair;

// The picture's file as an absolute name: a symbolic link followed once, a
// relative name joined to the working directory and simplified.
std::string absolute_picture_name(const StitcherImage& picture) {
  return make_filename(get_current_working_directory(), filename_follow_symlinks(picture.m_filename.string()));
}

std::string cache_name_component(std::string name) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');
  return name;
}

void ensure_cache_folder() {
  // Private to the user; parents are not made, and a failure shows later as
  // an entry that cannot be written.
  ::mkdir(ImageMatchSet::cache_folder().c_str(), 0700);
}

// The first line of an error text: parse errors may carry a whole document.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The cache entry's list when it exists, is readable and was computed from
// the pictures as they are now; null otherwise (logged).
MatchListPtr read_cache_entry(const std::string& name, const MatchCacheKey& key_a, const MatchCacheKey& key_b) {
  if (!filename_exists(name)) return nullptr;
  auto list = std::make_shared<ImageMatchSet::MatchList>();
  MatchCacheKey stored_a, stored_b;
  try {
    XmlNode root = XmlNode::from_file(name);
    from_xml(*list, root);
    if (!root.get_child_optional("picture1", stored_a) || !root.get_child_optional("picture2", stored_b)) {
      vw::vw_out(vw::DebugMessage, "console") << "Cache file " << name
                                              << " does not name its pictures; computing the matches again\n";
      return nullptr;
    }
  } catch (const std::exception& e) {
    vw::vw_out(vw::WarningMessage, "console") << "Ignoring damaged cache file " << name << ": "
                                              << first_line(e.what()) << "\n";
    return nullptr;
  }
  if (!(stored_a == key_a && stored_b == key_b)) {
    vw::vw_out(vw::DebugMessage, "console") << "Cache file " << name
                                            << " was made from other picture files; computing the matches again\n";
    return nullptr;
  }
  return list;
}

// Writes the entry; a failure is logged, never fatal (the cache is optional).
bool write_cache_entry(const std::string& name, const ImageMatchSet::MatchList& list, const MatchCacheKey& key_a,
                       const MatchCacheKey& key_b) {
  XmlNode root("vector");
  root.add_child("picture1", key_a);
  root.add_child("picture2", key_b);
  for (const MatchedPoint& m : list) root.add_child("elt", m);
  try {
    root.to_file(name);
  } catch (const std::exception& e) {
    vw::vw_out(vw::WarningMessage, "console") << "Could not write cache file " << name << ": "
                                              << first_line(e.what()) << "\n";
    return false;
  }
  return true;
}

// The pair's list from the cache entry name (logged), or null; the keys of
// the two pictures as they are now go to key_a and key_b.
MatchListPtr read_from_cache(const std::string& name, MatchCacheKey& key_a, MatchCacheKey& key_b,
                             const StitcherImage& a, const StitcherImage& b) {
  key_a = MatchCacheKey::of_file(absolute_picture_name(a));
  key_b = MatchCacheKey::of_file(absolute_picture_name(b));
  MatchListPtr list;
  if (key_a.valid() && key_b.valid()) list = read_cache_entry(name, key_a, key_b);
  if (list) {
    vw::vw_out(vw::DebugMessage, "console") << "Read " << list->size() << " matches from cache file " << name
                                            << " for " << a.info() << " + " << b.info() << "\n";
  }
  return list;
}

// Writes a newly computed list to the cache. The keys are taken before
// matching, so a picture changed meanwhile gives an entry that will not be
// believed.
void store_in_cache(const std::string& name, const ImageMatchSet::MatchList& list, const MatchCacheKey& key_a,
                    const MatchCacheKey& key_b, const StitcherImage& a, const StitcherImage& b) {
  if (!key_a.valid() || !key_b.valid()) {
    vw::vw_out(vw::WarningMessage, "console") << "Not caching the matches of " << a.info() << " + " << b.info()
                                              << ": a picture file cannot be examined\n";
  } else if (write_cache_entry(name, list, key_a, key_b)) {
    vw::vw_out(vw::DebugMessage, "console") << "Wrote " << list.size() << " matches to cache file " << name
                                            << " for " << a.info() << " + " << b.info() << "\n";
  }
}

// One pair of a matching window that was not stored when the window began:
// its list comes from the cache or from its worker, or its error does.
struct PendingPair {
  size_t index = 0;  // in the caller's list of pairs
  ImageMatchSet::ImagePtr a, b;
  std::string cache_name;
  MatchCacheKey key_a, key_b;
  MatchListPtr list;
  bool from_cache = false;
  bool matched_ahead = false;  // by the window before, in its spare time
  std::exception_ptr error;
  // The list is there already: nothing to compute, no keypoints needed.
  bool listed() const { return from_cache || matched_ahead; }
};

}  // namespace

MatchCacheKey MatchCacheKey::of_file(const std::string& path) {
  MatchCacheKey key;
  key.path = path;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return key;
  key.file_size = std::int64_t(info.st_size);
  key.modification_time = std::int64_t(info.st_mtim.tv_sec) * 1000000000 + std::int64_t(info.st_mtim.tv_nsec);
  return key;
}

XmlNode MatchCacheKey::to_xml() const {
  XmlNode node("MatchCacheKey");
  node.add_child("version", 1);
  node.add_child("path", path);
  node.add_child("file_size", file_size);
  node.add_child("modification_time", modification_time);
  return node;
}

void MatchCacheKey::from_xml(XmlNode node) {
  node.assert_name("MatchCacheKey");
  node.get_child("path", path);
  node.get_child("file_size", file_size);
  node.get_child("modification_time", modification_time);
}

ImageMatchSet::~ImageMatchSet() = default;

ImageMatchSet::MatchListPtr ImageMatchSet::find_matches(const ImagePtr& a, const ImagePtr& b) const {
  auto found = m_match_sets.find(ImagePair(a, b));
  return found == m_match_sets.end() ? nullptr : found->second;
}

void ImageMatchSet::add_matches(const ImagePtr& a, const ImagePtr& b, const MatchList& list) {
  auto forward = std::make_shared<MatchList>(list);
  auto backward = std::make_shared<MatchList>();
  backward->reserve(list.size());
  for (const MatchedPoint& m : list) backward->push_back(m.swap());
  m_match_sets[ImagePair(a, b)] = std::move(forward);
  m_match_sets[ImagePair(b, a)] = std::move(backward);
}

void ImageMatchSet::delete_matches(const ImagePtr& a, const ImagePtr& b) { m_match_sets.erase(ImagePair(a, b)); }

ImageMatchSet::MatchListPtr ImageMatchSet::find_or_compute_matches(const ImagePtr& a, const ImagePtr& b) {
  if (MatchListPtr stored = find_matches(a, b)) return stored;

  const std::string name = match_cache_filename(a, b);
  MatchListPtr list;
  MatchCacheKey key_a, key_b;
  if (s_use_disk_cache_for_matches) list = read_from_cache(name, key_a, key_b, *a, *b);
  if (!list) {
    list = std::make_shared<MatchList>();
    compute_matches(a, b, *list);
    if (s_use_disk_cache_for_matches) store_in_cache(name, *list, key_a, key_b, *a, *b);
  }
  add_matches(a, b, *list);
  return find_matches(a, b);
}

ImageMatchSet::KeypointListPtr ImageMatchSet::find_or_compute_features(const ImagePtr& p) {
  if (KeypointListPtr stored = find_features(p)) return stored;
  ensure_cache_folder();
  auto list = std::make_shared<KeypointList>();
  compute_features(p, *list);
  ReleaseDetectorStorage();  // a picture on its own: nothing to keep the detector's memory for
  m_feature_sets[p] = list;
  return list;
}

ImageMatchSet::KeypointListPtr ImageMatchSet::find_features(const ImagePtr& p) const {
  auto found = m_feature_sets.find(p);
  return found == m_feature_sets.end() ? nullptr : found->second;
}

void ImageMatchSet::delete_features(const ImagePtr& p) { m_feature_sets.erase(p); }

void ImageMatchSet::clear() {
  m_match_sets.clear();
  m_feature_sets.clear();
}

void ImageMatchSet::match_pairs(const std::vector<ImagePair>& pairs, const vw::ProgressCallback& progress) {
  // The detector keeps each thread's memory from one picture to the next;
  // the loops' own threads give it up as they end, this one when the pairs
  // are done (or have failed).
  struct ReleaseAtEnd {
    ~ReleaseAtEnd() { ReleaseDetectorStorage(); }
  } release_at_end;
  // Index of the last pair that uses each picture.
  std::map<ImagePtr, size_t> last_use;
  for (size_t i = 0; i < pairs.size(); ++i) {
    last_use[pairs[i].first] = i;
    last_use[pairs[i].second] = i;
  }
  // Pairs go in windows: the keypoints of a window's pictures are computed
  // side by side, its pairs matched side by side as their pictures are done,
  // then the lists are stored in pair order. Keypoints and lists do not
  // depend on the thread that made them, so the store ends as one pair after
  // the other leaves it; a window of a few pairs per thread keeps about two
  // grid rows of keypoints.
  const int threads = std::max(1, global::max_num_threads);
  const size_t window = threads == 1 ? 1 : 4 * size_t(threads);
  // Pictures whose keypoints could not be computed, with the error: one
  // computed ahead for a later window fails that window's pairs only.
  std::map<ImagePtr, std::exception_ptr> failed;
  // Lists of the next window's pairs, by pair index, matched by this
  // window's threads once its own work ran out (see below).
  std::map<size_t, MatchListPtr> matched_ahead;
  for (size_t start = 0; start < pairs.size(); start += window) {
    const size_t end = std::min(pairs.size(), start + window);
    progress.report_progress(double(start) / double(pairs.size()));
    progress.abort_if_requested();

    // The pairs that need computing: not stored, not the same pair (either
    // way round) as an earlier one of the window, and not in the cache.
    std::vector<PendingPair> pending;
    std::set<ImagePair> seen;
    for (size_t i = start; i < end; ++i) {
      const ImagePtr& a = pairs[i].first;
      const ImagePtr& b = pairs[i].second;
      if (find_matches(a, b) || seen.count(ImagePair(a, b)) || seen.count(ImagePair(b, a))) continue;
      seen.insert(ImagePair(a, b));
      PendingPair work;
      work.index = i;
      work.a = a;
      work.b = b;
      if (s_use_disk_cache_for_matches) {
        work.cache_name = match_cache_filename(a, b);
        work.list = read_from_cache(work.cache_name, work.key_a, work.key_b, *a, *b);
        work.from_cache = work.list != nullptr;
      }
      if (auto ahead = matched_ahead.find(i); ahead != matched_ahead.end()) {
        work.list = ahead->second;
        work.matched_ahead = true;
      }
      pending.push_back(std::move(work));
    }

    // Keypoints of every picture a computed pair needs, in order of first use.
    std::vector<ImagePtr> pictures;
    std::set<ImagePtr> listed;
    auto list = [&](const ImagePtr& p) {
      if (!find_features(p) && !failed.count(p) && listed.insert(p).second) pictures.push_back(p);
    };
    matched_ahead.clear();
    for (const PendingPair& work : pending) {
      if (work.listed()) continue;
      list(work.a);
      list(work.b);
    }
    // Threads left idle by the window's last round take the next pictures
    // the following pairs need: a few keypoint lists held a little earlier,
    // one round of feature extraction less. (With the disk cache a later pair
    // may need no keypoints at all: nothing is taken ahead then.)
    const size_t round = size_t(threads);
    if (!s_use_disk_cache_for_matches && round > 1 && !pictures.empty()) {
      for (size_t i = end; i < pairs.size() && pictures.size() % round != 0; ++i) {
        if (find_matches(pairs[i].first, pairs[i].second)) continue;
        list(pairs[i].first);
        if (pictures.size() % round != 0) list(pairs[i].second);
      }
    }
    if (!pictures.empty()) ensure_cache_folder();

    // One loop over the pictures, then the pairs, so that threads left
    // without a picture match the pairs whose pictures are done instead of
    // waiting for the slowest picture. Every picture has its (empty) list in
    // the store before the loop, filled in place: the store's map does not
    // change while pairs read it, and a pair reads a list only once its
    // picture is marked done, under the lock.
    std::map<ImagePtr, size_t> picture_index;
    std::vector<KeypointListPtr> keypoints(pictures.size());
    for (size_t k = 0; k < pictures.size(); ++k) {
      picture_index[pictures[k]] = k;
      keypoints[k] = std::make_shared<KeypointList>();
      m_feature_sets[pictures[k]] = keypoints[k];
    }
    // The next window's pairs whose pictures this window has (stored or
    // computed in it) are matched last, by threads that would otherwise wait
    // for the slowest picture or pair; each list waits for its window to be
    // stored in order. A pair that fails here is left to its own window, so
    // its error comes in its place. (Not with the disk cache, which decides
    // per window what needs computing.)
    std::vector<PendingPair> ahead;
    if (!s_use_disk_cache_for_matches && threads > 1) {
      std::set<ImagePair> ahead_seen;
      auto available = [&](const ImagePtr& p) { return !failed.count(p) && find_features(p) != nullptr; };
      for (size_t i = end; i < std::min(pairs.size(), end + window); ++i) {
        const ImagePtr& a = pairs[i].first;
        const ImagePtr& b = pairs[i].second;
        if (find_matches(a, b) || seen.count(ImagePair(a, b)) || seen.count(ImagePair(b, a)) ||
            ahead_seen.count(ImagePair(a, b)) || ahead_seen.count(ImagePair(b, a)))
          continue;
        ahead_seen.insert(ImagePair(a, b));
        if (!available(a) || !available(b)) continue;
        PendingPair work;
        work.index = i;
        work.a = a;
        work.b = b;
        ahead.push_back(std::move(work));
      }
    }

    std::vector<std::exception_ptr> feature_errors(pictures.size());
    std::vector<char> picture_done(pictures.size(), 0);
    std::mutex done_mutex;
    std::condition_variable done_changed;
    velmora::parallel_for(pictures.size() + pending.size() + ahead.size(), threads, [&](size_t task) {
      if (task < pictures.size()) {
        try {
          compute_features(pictures[task], *keypoints[task]);
        } catch (...) {
          feature_errors[task] = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(done_mutex);
          picture_done[task] = 1;
        }
        done_changed.notify_all();
        return;
      }
      task -= pictures.size();
      PendingPair& work = task < pending.size() ? pending[task] : ahead[task - pending.size()];
      if (work.listed()) return;
      // The first picture's error first, as when its keypoints were asked for first.
      for (const ImagePtr& p : {work.a, work.b}) {
        auto bad = failed.find(p);
        if (bad != failed.end()) {
          work.error = bad->second;
          return;
        }
        auto own = picture_index.find(p);
        if (own == picture_index.end()) continue;
        std::unique_lock<std::mutex> lock(done_mutex);
        done_changed.wait(lock, [&] { return picture_done[own->second] != 0; });
        if (feature_errors[own->second]) {
          work.error = feature_errors[own->second];
          return;
        }
      }
      try {
        auto list = std::make_shared<MatchList>();
        compute_matches(work.a, work.b, *list);
        work.list = std::move(list);
      } catch (...) {
        work.error = std::current_exception();
      }
    });
    for (size_t k = 0; k < pictures.size(); ++k) {
      if (!feature_errors[k]) continue;
      m_feature_sets.erase(pictures[k]);
      failed[pictures[k]] = feature_errors[k];
    }
    for (PendingPair& work : ahead)
      if (work.list) matched_ahead[work.index] = std::move(work.list);

    // Stored in pair order, keypoints freed after their last pair.
    auto next = pending.begin();
    for (size_t i = start; i < end; ++i) {
      if (i != start) {  // the window's first pair was reported before its work
        progress.report_progress(double(i) / double(pairs.size()));
        progress.abort_if_requested();
      }
      if (next != pending.end() && next->index == i) {
        PendingPair& work = *next++;
        if (work.error) std::rethrow_exception(work.error);
        if (!work.from_cache && s_use_disk_cache_for_matches)
          store_in_cache(work.cache_name, *work.list, work.key_a, work.key_b, *work.a, *work.b);
        add_matches(work.a, work.b, *work.list);
      }
      if (last_use[pairs[i].first] == i) delete_features(pairs[i].first);
      if (last_use[pairs[i].second] == i) delete_features(pairs[i].second);
    }
  }
  progress.report_progress(1.0);
  progress.abort_if_requested();
}

std::string ImageMatchSet::cache_folder() { return get_velmora_folder() + "/Cache"; }

std::string ImageMatchSet::match_cache_filename(const ImagePtr& a, const ImagePtr& b) const {
  const std::string name_a = cache_name_component(absolute_picture_name(*a));
  const std::string name_b = cache_name_component(absolute_picture_name(*b));
  ensure_cache_folder();
  return cache_folder() + "/match." + name_a + "__" + name_b + ".xml";
}

XmlNode ImageMatchSet::to_xml() const {
  XmlNode node("ImageMatchSet");
  node.add_child("version", 1);
  // std::filesystem::path orders component by component, each as a string.
  std::map<NamePair, MatchListPtr> by_name;
  for (const auto& [pair, list] : m_match_sets)
    by_name[NamePair(pair.first->m_filename, pair.second->m_filename)] = list;
  // Written one pair at a time: the tree of every match at once would take
  // several times the memory of the matches themselves.
  node.add_child("match_sets", XmlNode::make_generated("map", [by_name](const XmlNode::ChildSink& add) {
                   for (const auto& entry : by_name) add("elt", ::to_xml(entry));
                 }));
  node.add_child("feature_sets", 0);
  return node;
}

void ImageMatchSet::from_xml(XmlNode node, const ImageMap& images, NamedMatchLists* read_ahead) {
  node.assert_name("ImageMatchSet");
  // Read whole before the store changes, so a damaged map changes nothing.
  NamedMatchLists by_name;
  if (read_ahead) {
    node.get_child("match_sets").assert_name("map");
    by_name = std::move(*read_ahead);
    read_ahead->clear();
  } else {
    node.get_child("match_sets", by_name);
  }

  m_match_sets.clear();
  for (const auto& [names, list] : by_name) {
    ImagePtr second = lookup_image(names.second, images);
    ImagePtr first = lookup_image(names.first, images);
    m_match_sets[ImagePair(first, second)] = list;
  }
  // Required, but its content has never held anything.
  XmlNode ignored;
  node.get_child("feature_sets", ignored);
}

XmlNode::ChildReader ImageMatchSet::match_sets_reader(std::vector<std::string> key_path, NamedMatchLists& into) {
  // As the map's own reading does: only "elt" entries count, and the last of
  // repeated pairs wins.
  return {std::move(key_path), [&into](const std::string& key, XmlNode child) {
            if (key != "elt") return;
            std::pair<NamePair, MatchListPtr> entry;
            ::from_xml(entry, std::move(child));
            into.insert_or_assign(std::move(entry.first), std::move(entry.second));
          }};
}

ImageMatchSet::ImagePtr ImageMatchSet::lookup_image(const std::filesystem::path& name, const ImageMap& images) {
  auto found = images.find(name);
  if (found == images.end())
    throw std::runtime_error("While parsing xml, cannot find StitcherImage for filename " + name.string());
  return found->second;
}
