// ImageMatchSet: the store of the matching stage. Keypoints per picture and
// filtered match lists per ordered pair of pictures, computed on first
// request by two operations of a subclass, optionally kept on disk between
// runs (the match cache), and written into and read from the project file.
//
// Pictures are keyed by identity (the shared pointer), never by file name.
// Lists are handed out as the stored shared lists, not copies. Whenever a
// pair gets a new list, the reverse pair gets the swapped list in the same
// order, so both directions are always at hand.
//
// Match cache: one XML file per ordered pair under get_velmora_folder() +
// "/Cache" (a folder made 0700), named after the two absolute file names
// (match_cache_filename). A file holds the root element "vector" with one
// "elt" per match ("MatchedPoint") and, before them, "picture1" and
// "picture2": the key of each picture (absolute path, file size and
// modification time) when the list was computed. An entry whose key differs
// from the pictures as they are now (a file replaced under the same name, or
// two paths that map to one cache name) is recomputed; an entry that cannot be
// read or parsed is ignored with a warning and recomputed. Entries are written
// to a temporary file and renamed; a failed write is logged and the list
// stays in memory.
//
// Threads: no lock. The stitch thread uses the store while a stitch runs; the
// project reader and writer and the window use it only when no stitch runs.
// The two cache flags are set at start-up, before any stitch. match_pairs
// runs compute_features and compute_matches on several workers at once
// (global::max_num_threads), each call on its own picture or pair while the
// store is only read: a subclass's operations must allow that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vw/Core/ProgressCallback.h>
#include <vw/InterestPoint/InterestPoint.h>

#include "velmora-common/MatchedPoint.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/XmlNode.h"

class ImageMatchSet {
public:
  using ImagePtr = std::shared_ptr<StitcherImage>;
  using MatchList = std::vector<MatchedPoint>;
  using MatchListPtr = std::shared_ptr<MatchList>;
  using KeypointList = std::vector<vw::ip::InterestPoint>;
  using KeypointListPtr = std::shared_ptr<KeypointList>;
  using ImagePair = std::pair<ImagePtr, ImagePtr>;
  // The pictures of a project by file name, as the project reader has them.
  using ImageMap = std::map<std::filesystem::path, ImagePtr>;
  // Match lists under the file names of their two pictures.
  using NamePair = std::pair<std::filesystem::path, std::filesystem::path>;
  using NamedMatchLists = std::map<NamePair, MatchListPtr>;

  // "--cache-matches": match lists are read from and written to the cache.
  static bool s_use_disk_cache_for_matches;
  // "--cache-features": accepted and kept, but keypoints never go to disk.
  static bool s_use_disk_cache_for_features;

  ImageMatchSet() = default;
  ImageMatchSet(const ImageMatchSet&) = delete;
  ImageMatchSet& operator=(const ImageMatchSet&) = delete;
  // A list handed out earlier lives on with its holder.
  virtual ~ImageMatchSet();

  // Fills out (passed empty) with the matches from a to b: side 1 is a.
  virtual void compute_matches(ImagePtr a, ImagePtr b, MatchList& out) = 0;
  // Fills out (passed empty) with the keypoints of p.
  virtual void compute_features(ImagePtr p, KeypointList& out) = 0;

  // The stored list of (a, b), or null; computes nothing.
  MatchListPtr find_matches(const ImagePtr& a, const ImagePtr& b) const;
  // (a, b) becomes a new list holding a copy of list, and (b, a) one holding
  // the swapped copy of every match in the same order.
  void add_matches(const ImagePtr& a, const ImagePtr& b, const MatchList& list);
  // Removes (a, b) only; (b, a) stays.
  void delete_matches(const ImagePtr& a, const ImagePtr& b);
  // The list of (a, b): stored, else from the cache (when on), else computed
  // (and then written to the cache when on); a new list is stored for both
  // directions. Errors of compute_matches pass through, nothing is stored.
  MatchListPtr find_or_compute_matches(const ImagePtr& a, const ImagePtr& b);
  // The keypoints of p, computed on first request and kept until
  // delete_features or clear. An error of compute_features passes through.
  KeypointListPtr find_or_compute_features(const ImagePtr& p);
  // Drops the keypoints of p (nothing when it holds none).
  void delete_features(const ImagePtr& p);
  // Empties both tables.
  void clear();
  // The keypoints held for p, or null; computes nothing.
  KeypointListPtr find_features(const ImagePtr& p) const;

  // Matches the pairs as find_or_compute_matches in the order given would,
  // and frees a picture's keypoints right after the last pair that uses it
  // (on either side), so only the pictures of pairs still to come hold
  // keypoints. The work goes in windows of a few pairs per worker: their
  // pictures' keypoints, then their matches, are computed side by side, then
  // the lists are stored in pair order, so the store ends the same whatever
  // the number of workers; an error is thrown at its pair's turn, the pairs
  // before it stored. Reports i / n before pair i and 1 at the end; a
  // requested abort throws vw::Aborted at the next report.
  void match_pairs(const std::vector<ImagePair>& pairs,
                   const vw::ProgressCallback& progress = vw::ProgressCallback::dummy_instance());

  // The cache file of the ordered pair: the cache folder + "/match." + A +
  // "__" + B + ".xml", A and B the pictures' absolute file names (symbolic
  // links followed once) with "/", "\" and ":" replaced by "_". Creates the
  // cache folder (0700, parents not created) when it is missing.
  std::string match_cache_filename(const ImagePtr& a, const ImagePtr& b) const;
  // get_velmora_folder() + "/Cache".
  static std::string cache_folder();

  // The element "ImageMatchSet": version 1, "match_sets" (every stored list
  // under the pair of file names, in file-name order) and "feature_sets" 0.
  XmlNode to_xml() const;
  // Reads that element: the stored lists are replaced by those of the file,
  // each found under its pictures through images (no swapped copies are
  // made: the file holds both directions). A damaged map leaves the store as
  // it was; an unknown file name throws after the entries before it are in.
  // With read_ahead, the lists are taken from it instead of from the element's
  // "match_sets" (which a match_sets_reader emptied while the file was read).
  void from_xml(XmlNode node, const ImageMap& images, NamedMatchLists* read_ahead = nullptr);
  // The match lists of a project file, read as the file is parsed: each
  // "match_sets" entry under key_path (the key path of that "map" element) is
  // converted into lists as soon as it is read and its tree let go, so that a
  // large project never holds the matches both as a tree and as lists.
  static XmlNode::ChildReader match_sets_reader(std::vector<std::string> key_path, NamedMatchLists& into);
  // The picture stored under name; throws std::runtime_error "While parsing
  // xml, cannot find StitcherImage for filename <name>" when there is none.
  static ImagePtr lookup_image(const std::filesystem::path& name, const ImageMap& images);

  std::map<ImagePair, MatchListPtr> m_match_sets;
  std::map<ImagePtr, KeypointListPtr> m_feature_sets;
};

// What identifies the file a cache entry was computed from: its absolute
// path, size in bytes and modification time (nanoseconds since the epoch).
struct MatchCacheKey {
  std::string path;
  std::int64_t file_size = -1;
  std::int64_t modification_time = 0;

  // The key of the picture file at path (already absolute); valid() is false
  // when the file cannot be examined.
  static MatchCacheKey of_file(const std::string& path);
  bool valid() const { return file_size >= 0; }
  bool operator==(const MatchCacheKey&) const = default;

  // The element "MatchCacheKey": version 1, path, file_size, modification_time.
  XmlNode to_xml() const;
  void from_xml(XmlNode node);
};
