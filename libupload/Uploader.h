// Client side of the panorama sharing service's upload protocol: log in,
// create the panorama from the pyramid's attributes, post finished tiles in
// batches (one multipart POST per batch, a CRC-32 sum per tile that the
// server must echo back), send the stitcher's notes and the tags, mark the
// panorama finished and fetch its viewing address.
//
// Tile batches run in parallel on the transfer manager (HttpMulti); a reply
// that does not verify makes the manager log in again (init_session_cb) and
// re-post the same batch until it verifies. Every other request is serial.
//
// Safety: requests go to "https://" + server name; plain "http://" only when
// the server is a loopback host (tests, a local service), so the password and
// the session cookie never cross the network in clear. The server name is
// checked to be a host name or address with an optional port before anything
// is sent. A viewing address from the server is kept only when it is a
// well-formed http(s) address.
//
// One Uploader serves one upload and belongs to the upload job thread; the
// manager has no thread of its own and nothing here is locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libupload/Http.h"
#include "libupload/QuadTree.h"
#include "libupload/UploadMeter.h"

namespace velmora {

class HttpMulti;
class ProgressCallback;
class TileTranslator;

// "3.0": the protocol client's version, used in the default user agent.
std::string uploader_version_string();

// The public panorama service: its display name (in user messages) and the
// server names under which it answers (exact match). Uploads to these hosts
// must reach kPublicServiceMinPixels. A process-wide setting, set at start-up
// before any upload runs.
struct PublicService {
  std::string name = "Velmora Share";
  std::vector<std::string> hosts = {"share.velmora.org", "www.share.velmora.org",
                                    "upload.share.velmora.org"};
};
PublicService public_service();
void set_public_service(PublicService const& service);
// The host is one of the public service's names.
bool is_public_host(std::string const& host);
// Below this many pixels the public service refuses a panorama (it advertises
// 50 megapixels and accepts 1% less).
constexpr long long kPublicServiceMinPixels = 49'500'000;

// "r" followed by one quadrant digit per level, coarsest first (column bit +
// 2 * row bit); "r" for the level-0 tile.
std::string coord_basename(TileCoordinate const& coordinate);
// A tile's name in a batch and on the wire: the base name as a path of
// three-character folders, then "." + extension ("/r01/230/r0123012.jpg").
std::string coord_tile_name(TileCoordinate const& coordinate, std::string const& extension);

class Uploader : public TileConsumer, public HttpSession {
 public:
  // Logs in before returning; a failed login throws its velmora::Exception.
  // An empty user agent becomes "libupload/3.0". The meter is copied: from
  // now on only get_meter() counts this upload. translator is not owned and
  // must outlive the Uploader. The server name ("host" or "host:port") that
  // is not a plain host name or address throws before anything is sent.
  // abort_callback (as set_abort_callback) already cuts the login short.
  Uploader(int nconnections, int max_tiles_per_post, int timeout_sec, double select_sleep_sec,
           TileTranslator& translator, UploadMeter& meter, std::string const& username,
           std::string const& password, std::string const& host, std::string const& user_agent,
           std::string const& proxy_server, int proxy_port,
           ProgressCallback const* abort_callback = nullptr);
  ~Uploader() override;
  Uploader(Uploader const&) = delete;
  Uploader& operator=(Uploader const&) = delete;

  // Logs in. Also called by the manager before it re-posts a failed batch.
  void init_session_cb() override;

  // Creates the panorama from the pyramid's attributes (plus "type" = the
  // translator's extension) and keeps its id and its "tags". Skipped, with
  // progress 1.0, while the meter's uploading flag is off (a resumed upload).
  void create_velmora(ProgressCallback const& progress, QuadTree& tree);
  // Takes the id of a panorama created by an earlier run; sends nothing.
  void set_velmora_id(int id) { m_velmora_id = id; }
  int get_velmora_id() const { return m_velmora_id; }

  // Encodes a finished pyramid tile and keeps it for the next batch.
  void receive_tile(TileCoordinate const& coordinate, Tile const* tile) override;
  // Keeps ready-made tile bytes (a tile file) for the next batch. The buffer
  // comes from malloc and belongs to the Uploader from now on.
  void receive_tile(TileCoordinate const& coordinate, unsigned char const* data, unsigned len,
                    std::string const& extension);
  // Packs every pending tile into one batch and queues it; waits (driving the
  // manager) while 2 x nconnections batches already wait for a connection.
  void queue_tiles_for_upload();
  // Queues the pending tiles and drives the manager until every batch has
  // verified. Nothing while the uploading flag is off.
  void flush_tiles();
  // One turn of the manager without sleeping (between rows of an image).
  void continue_transfers();

  // Sends the stitcher's notes. Nothing while the uploading flag is off.
  void set_stitch_notes(std::string const& notes);
  // Sends the tags (when there are any), marks the panorama finished with the
  // number of tiles uploaded in this run, fetches the viewing address and
  // closes the manager. Nothing while the uploading flag is off. Call after
  // flush_tiles().
  void finish_velmora();
  // The viewing address; empty until finish_velmora succeeded.
  std::string get_viewing_url() const { return m_viewing_url; }
  // The service accepted the finish: the panorama is complete there, even
  // when fetching its viewing address failed afterwards.
  bool get_finish_accepted() const { return m_finish_accepted; }
  bool get_uploading_currently() const { return m_meter.get_uploading_currently(); }

  // The upload's own meter: the job thread sets it up and reads it here.
  UploadMeter& get_meter() { return m_meter; }
  // Cancel hook of the manager (see Http::set_abort_callback); not owned.
  void set_abort_callback(ProgressCallback const* callback);
  // "https://host" or, for a loopback host, "http://host".
  std::string const& get_base_url() const { return m_base_url; }

  class PutTileTransfer;

 private:
  // Takes an idle connection of the manager for a serial request.
  HttpConnection* serial_connection() const;
  void store_tile(std::string const& name, unsigned char* data, unsigned len);
  void free_tiles(std::map<std::string, HttpPointer>& tiles);
  void delete_unfinished_batches();

  int m_velmora_id = 0;
  bool m_finish_accepted = false;
  std::string m_tags;
  std::string m_viewing_url;
  int m_nconnections;
  int m_max_waiting;
  int m_max_tiles_per_post;
  std::string m_username;
  std::string m_password;
  std::string m_host;
  std::string m_base_url;
  std::unique_ptr<HttpMulti> m_http;
  std::map<std::string, HttpPointer> m_tiles;  // owns the buffers until batched
  TileTranslator& m_translator;
  int m_next_seq = 0;
  UploadMeter m_meter;
  int m_nlogins = 0;
  // Batches handed to the manager and not yet verified: the manager deletes
  // a batch only once it verified, so the Uploader releases the rest.
  std::set<PutTileTransfer*> m_batches;
};

namespace internal {
// The base address of every request to server ("host" or "host:port"):
// "http://" for a loopback host, else "https://". Throws velmora::Exception
// "Invalid server name: ..." for anything but a host name, IPv4 or bracketed
// IPv6 address with an optional decimal port.
std::string service_base_url(std::string const& server);
// A viewing address the client may hand on: http or https, a host, and only
// the characters an address may hold (no blanks, quotes or angle brackets).
bool is_wellformed_http_url(std::string const& url);
// The reply to a tile batch verifies: "OK" and then exactly the sums, as
// unsigned decimals separated by white space, nothing else after them.
bool tile_reply_verifies(std::string const& received, std::vector<std::uint32_t> const& crcs);
}  // namespace internal

}  // namespace velmora
