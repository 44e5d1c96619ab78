// Upload protocol client: login, create, checked tile batches on the parallel
// manager, notes, tags, finish and viewing address.
#include "libupload/Uploader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <ostream>

#include <curl/curl.h>

#include "libupload/Crc32.h"
#include "libupload/Exception.h"
#include "libupload/HttpMulti.h"
#include "libupload/JpegTranslator.h"
#include "libupload/Log.h"
#include "libupload/ProgressCallback.h"
#include "libupload/TileName.h"
#include "libupload/Utils.h"

namespace velmora {
namespace {

// Guards g_public_service: public_service and set_public_service copy it whole under this lock, so
// a reader never sees a half-assigned value.
std::mutex g_public_service_mutex;
PublicService g_public_service;

// The unsigned char cast keeps std::isspace defined for bytes above 127.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trim_blanks(std::string const& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The panorama id of a create reply: its leading decimal number, as atoi
// reads it (leading blanks, an optional sign). 0 for no number, and for a
// number that is not a positive int, since no id can be that.
int parse_velmora_id(std::string const& reply) {
  char const* text = reply.c_str();
  char* end = nullptr;
  long long const value = std::strtoll(text, &end, 10);
  // Examples: "  42 done" gives 42; "abc", "-5", "0" and "3000000000" all give 0, the caller's
  // sign of failure.
  if (end == text || value <= 0 || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(value);
}

// The pointer as at least eight hex digits, used only in log lines.
std::string hex_address(void const* p) {
  return string_printf("%08lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
}

// Letters, digits, hyphen, dot and underscore; service_base_url checks every character of an
// unbracketed host against this.
bool is_host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Runs the serial request prepared on connection and returns the body. A
// libcurl error or a status other than the good ones logs log_prefix + the
// error and throws user_text.
std::string run_serial(HttpConnection* connection, std::initializer_list<long> good_status,
                       char const* log_prefix, std::string const& user_text) {
  CURLcode const code = connection->do_serial_transfer();
  // The status is read even after a libcurl error; either failure alone throws.
  long const status = connection->get_http_code();
  if (code != CURLE_OK ||
      std::find(good_status.begin(), good_status.end(), status) == good_status.end()) {
    // The detailed cause goes to the log; the user sees only user_text.
    vlog(0) << log_prefix << connection->get_curl_or_http_error_message(code) << std::endl;
    throw Exception(user_text);
  }
  return connection->get_received();
}

}  // namespace

std::string uploader_version_string() { return "3.0"; }

PublicService public_service() {
  std::lock_guard<std::mutex> lock(g_public_service_mutex);
  return g_public_service;
}

void set_public_service(PublicService const& service) {
  std::lock_guard<std::mutex> lock(g_public_service_mutex);
  g_public_service = service;
}

// Exact string comparison, so case and any ":port" in host must match a listed name.
bool is_public_host(std::string const& host) {
  PublicService const service = public_service();
  for (std::string const& name : service.hosts)
    if (name == host) return true;
  return false;
}

// Column 1, row 1, level 2 give the digits "0" then "3", so "r03": no folders and no extension.
std::string coord_basename(TileCoordinate const& coordinate) {
  return "r" + tile_relative_name(coordinate.m_column, coordinate.m_row, coordinate.m_level);
}

// The same coordinate with extension "jpg" gives "/r03.jpg": the folders of tile_path plus the
// suffix.
std::string coord_tile_name(TileCoordinate const& coordinate, std::string const& extension) {
  return tile_path(coordinate.m_column, coordinate.m_row, coordinate.m_level) + "." + extension;
}

namespace internal {

std::string service_base_url(std::string const& server) {
  // Built once so that each rejection below throws the same message naming the server string.
  Exception const invalid("Invalid server name: " + server);
  std::string host, port;
  if (!server.empty() && server[0] == '[') {
    std::size_t const close = server.find(']');
    // Needs a closing bracket with at least one character inside, so "[]" and "[::1" are rejected.
    if (close == std::string::npos || close < 2) throw invalid;
    for (std::size_t i = 1; i < close; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(server[i])) && server[i] != ':' &&
          server[i] != '.')
        throw invalid;
    // The host keeps its brackets; "[::1]:8080" splits into "[::1]" and port "8080".
    host = server.substr(0, close + 1);
    if (close + 1 < server.size()) {
      // Only ":port" may follow the closing bracket.
      if (server[close + 1] != ':') throw invalid;
      port = server.substr(close + 2);
      if (port.empty()) throw invalid;
    }
  } else {
    // Split at the first colon: "a:b:c" leaves port "b:c", which fails the digit check below.
    std::size_t const colon = server.find(':');
    host = server.substr(0, colon);
    if (colon != std::string::npos) {
      port = server.substr(colon + 1);
      if (port.empty()) throw invalid;
    }
    // A name may not start with a dot or a hyphen, and every character must pass
    // is_host_name_char.
    if (host.empty() || host.front() == '.' || host.front() == '-') throw invalid;
    for (char c : host)
      if (!is_host_name_char(c)) throw invalid;
  }
  if (!port.empty()) {
    // At most five digits before strtol, so the number cannot overflow; then it must lie in 1 to
    // 65535, rejecting "0" and "70000".
    if (port.size() > 5) throw invalid;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) throw invalid;
    long const number = std::strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 65535) throw invalid;
  }
  // Lowercased only to ask is_loopback_host; the returned address keeps the server string as
  // given.
  std::string lower_host = host;
  for (char& c : lower_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Plain http only for a host that is_loopback_host accepts; every other host gets https.
  return (is_loopback_host(lower_host) ? "http://" : "https://") + server;
}

bool is_wellformed_http_url(std::string const& url) {
  // Only ASCII letters, digits and these marks may appear; a space, a control byte or a non-ASCII
  // byte fails before any parsing.
  static char const allowed[] = "-._~:/?#[]@!$&'()*+,;=%";
  for (char c : url) {
    bool const ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The explicit '\0' test is needed because strchr also matches the string's own terminator.
    if (!ascii_alnum && (c == '\0' || !std::strchr(allowed, c))) return false;
  }
  // No handle means false, with nothing to clean up.
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool ok = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string const s = scheme;
      // Both parts must be readable, the scheme http or https and the host non-empty.
      ok = (s == "http" || s == "https") && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  // The scheme must be written out: libcurl would guess one for "host/path".
  std::string prefix = url.substr(0, 8);
  for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ok && (prefix.rfind("http://", 0) == 0 || prefix.rfind("https://", 0) == 0);
}

// The reply must be "OK" followed by one decimal sum per tile, in batch order, and nothing else.
// With sums {7, 4294967295}, "OK 7\n4294967295\n" verifies; "OK 7" or an extra token fails.
bool tile_reply_verifies(std::string const& received, std::vector<std::uint32_t> const& crcs) {
  std::size_t pos = 0;
  auto next_token = [&](std::string& token) {
    while (pos < received.size() && is_blank(received[pos])) ++pos;
    std::size_t const begin = pos;
    while (pos < received.size() && !is_blank(received[pos])) ++pos;
    token = received.substr(begin, pos - begin);
    return !token.empty();
  };
  std::string token;
  if (!next_token(token) || token != "OK") return false;
  for (std::uint32_t crc : crcs) {
    // More than ten digits cannot be a 32-bit sum, and the cap also keeps the value from
    // overflowing; leading zeros, as in "007", are accepted.
    if (!next_token(token) || token.size() > 10) return false;
    unsigned long long value = 0;
    for (char c : token) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value != crc) return false;
  }
  // Trailing blanks are fine; any further token fails.
  return !next_token(token);
}

}  // namespace internal

// ------------------------------------------------------------------- batch

// One batch of tiles: a multipart POST with a sum per tile. Owns the tile
// buffers; counts itself in the meter when it is deleted after a verified
// reply. The manager deletes it once verified; the Uploader deletes the
// batches that never verified (without counting them).
class Uploader::PutTileTransfer : public HttpTransfer {
 public:
  PutTileTransfer(TileTranslator& translator, UploadMeter& meter, std::set<PutTileTransfer*>& live,
                  std::string const& base_url, int velmora_id,
                  std::map<std::string, std::string> fields,
                  std::map<std::string, HttpPointer> tiles, std::vector<std::uint32_t> crcs,
                  int seq)
      : m_translator(translator),
        m_meter(meter),
        m_live(live),
        m_url(base_url + "/putTile.php?velmora_id=" + to_string(velmora_id)),
        m_fields(std::move(fields)),
        m_tiles(std::move(tiles)),
        m_crcs(std::move(crcs)),
        m_seq(seq) {
    // Registered in the Uploader's set so that batches which never verify can be found and
    // deleted.
    m_live.insert(this);
  }

  ~PutTileTransfer() override {
    // Leaving the set first is what lets delete_unfinished_batches loop on begin() until the set
    // is empty.
    m_live.erase(this);
    // Only a batch whose reply verified is counted; an unverified one just frees its tiles.
    if (m_done) {
      unsigned long nbytes = 0;
      for (auto const& [name, tile] : m_tiles) nbytes += tile.m_size;
      vlog(19) << "    ~PutTileTransfer: just uploaded " << nbytes << " more bytes" << std::endl;
      // The meter only throws on a calling-order error, which verify_cb
      // would have met first; a destructor must not throw in any case.
      try {
        m_meter.transfer_successful_cb(static_cast<int>(m_tiles.size()), static_cast<int>(nbytes));
      } catch (std::exception const& e) {
        vlog(0) << "~PutTileTransfer: " << e.what() << std::endl;
      }
    }
    // Every tile buffer goes back to the translator, counted or not; after the move, m_tiles
    // belongs to the batch alone.
    for (auto& [name, tile] : m_tiles) m_translator.free(const_cast<unsigned char*>(tile.m_data));
  }

  void post_cb(HttpConnection* connection) override {
    // Each post of the batch keeps its sequence number and carries the current try number.
    connection->post(m_url + "&seq=" + to_string(m_seq) + "&retry=" + to_string(get_try_no()),
                     m_fields, m_tiles, {});
  }

  bool verify_cb(int http_code, std::string const& received) override {
    // A 200 status alone is not enough: the reply must echo every sum in order.
    bool const ok = http_code == 200 && internal::tile_reply_verifies(received, m_crcs);
    // Both flags go to the meter so that its text can tell a communication error from a data
    // error.
    m_meter.transfer_done_cb(http_code == 200, ok);
    // m_done is what makes the destructor count the batch.
    if (ok) m_done = true;
    return ok;
  }

  std::string get_id() const override {
    // Sequence and try number, as "s12t3" for batch 12 on try number 3.
    return "s" + to_string(m_seq) + "t" + to_string(get_try_no());
  }

 private:
  TileTranslator& m_translator;
  UploadMeter& m_meter;
  std::set<PutTileTransfer*>& m_live;
  std::string m_url;
  std::map<std::string, std::string> m_fields;
  std::map<std::string, HttpPointer> m_tiles;
  std::vector<std::uint32_t> m_crcs;
  int m_seq;
  bool m_done = false;
};

// ---------------------------------------------------------------- uploader

Uploader::Uploader(int nconnections, int max_tiles_per_post, int timeout_sec,
                   double select_sleep_sec, TileTranslator& translator, UploadMeter& meter,
                   std::string const& username, std::string const& password,
                   std::string const& host, std::string const& user_agent,
                   std::string const& proxy_server, int proxy_port,
                   ProgressCallback const* abort_callback)
    : m_nconnections(nconnections),
      m_max_waiting(2 * nconnections),
      m_max_tiles_per_post(max_tiles_per_post),
      m_username(username),
      m_password(password),
      m_host(host),
      m_base_url(internal::service_base_url(host)),
      m_translator(translator),
      m_meter(meter) {
  // An empty user_agent falls back to "libupload/" plus the version string, that is
  // "libupload/3.0".
  std::string const agent =
      user_agent.empty() ? "libupload/" + uploader_version_string() : user_agent;
  // The manager must exist before the login below, which borrows a connection from it.
  m_http = std::make_unique<HttpMulti>(false, nconnections, timeout_sec,
                                       static_cast<float>(select_sleep_sec), false, false, false,
                                       80, this, 0.125f, agent, proxy_server, proxy_port);
  vlog(0) << "Uploader::Uploader: user_agent=(" << user_agent << ") proxy_server=(" << proxy_server
          << ") proxy_port=" << proxy_port << std::endl;
  // A cancel must also end a login that hangs, not wait for its time-out.
  set_abort_callback(abort_callback);
  // Logs in during construction; a failed login throws out of the constructor.
  init_session_cb();
}

Uploader::~Uploader() {
  vlog(0) << "number of logins: " << m_nlogins << std::endl;
  // The manager first: its connections still point into the batches' forms.
  m_http.reset();
  // Batches still alive never verified, so they are freed without being counted.
  delete_unfinished_batches();
  // Then the tiles not yet put into a batch.
  free_tiles(m_tiles);
}

// Each delete removes the batch from m_batches in its destructor, so begin() always moves on to
// the next one.
void Uploader::delete_unfinished_batches() {
  while (!m_batches.empty()) delete *m_batches.begin();
}

void Uploader::free_tiles(std::map<std::string, HttpPointer>& tiles) {
  for (auto& [name, tile] : tiles) m_translator.free(const_cast<unsigned char*>(tile.m_data));
  // Clearing after freeing stops any later free of the same buffers.
  tiles.clear();
}

HttpConnection* Uploader::serial_connection() const {
  // Serial requests borrow an idle connection of the parallel manager.
  HttpConnection* connection = m_http->get_idle_connection();
  vlog(30) << "using conn=" << hex_address(connection) << std::endl;
  return connection;
}

void Uploader::set_abort_callback(ProgressCallback const* callback) {
  // Does nothing once finish_velmora has released the manager.
  if (m_http) m_http->set_abort_callback(callback);
}

void Uploader::init_session_cb() {
  vlog(19) << "Uploader login: username=" << m_username << " host=" << m_host << std::endl;
  HttpConnection* connection = serial_connection();
  // The username is URL-escaped into the query; the password travels only in the form body.
  connection->post(m_base_url + "/rpc.php?proc=login&username=" + connection->url_escape(m_username),
                   {{"password", m_password}});
  std::string const reply = run_serial(
      connection, {200}, "Uploader login: error logging in: ",
      "Error logging in to server as " + m_username + "@" + m_host +
          ".  Please check your internet connection and your username.  Enter your username for " +
          public_service().name + ".");
  ++m_nlogins;
  vlog(10) << "login: username=" << m_username << " host=" << m_host << " fetched=(" << reply << ")"
           << std::endl;
  // A body of exactly "ERROR" means bad credentials; any other body containing a newline is an
  // unknown failure; anything else is taken as success.
  if (reply == "ERROR") {
    vlog(0) << "Uploader login: credentials were incorrect" << std::endl;
    throw Exception("Username or password incorrect.\nIf you do not yet have a login at " + m_host +
                    ", go there and create one, then return here and try again.");
  }
  if (reply.find('\n') != std::string::npos) {
    vlog(0) << "Uploader login: unknown error" << std::endl;
    throw Exception("Bad response from " + m_host + ".  Please check your internet connection.");
  }
}

void Uploader::create_velmora(ProgressCallback const& progress, QuadTree& tree) {
  // Kept before the resume shortcut: a resumed upload sends the user's tags
  // when it finishes, like a fresh one.
  m_tags = tree.get_attribute("tags");
  // Before the resume point nothing is created: progress is reported as full and m_velmora_id is
  // left as it was.
  if (!m_meter.get_uploading_currently()) {
    progress.report_progress(1.0);
    return;
  }
  vlog(19) << "Uploader::create_velmora: creating velmora with name " << tree.get_name()
           << " on host " << m_host << std::endl;
  long long const width = tree.get_width();
  long long const height = tree.get_height();
  // The product is taken in long long: a 100000 by 100000 image is 1e10 pixels, past any int.
  long long const npixels = width * height;
  // The minimum applies only to public hosts; other hosts accept any size.
  if (is_public_host(m_host) && npixels < kPublicServiceMinPixels) {
    vlog(0) << "Uploader::create_velmora: trying to upload small image: " << npixels << " pixels"
            << std::endl;
    std::string const service = public_service().name;
    throw Exception(string_printf(
        "Sorry, your image is too small to be uploaded to %s.  The minimum size for %s is 50 "
        "megapixels.  Your image is %lld by %lld pixels, which is approximately %.2f megapixels.",
        service.c_str(), service.c_str(), width, height, static_cast<double>(npixels) / 1e6));
  }
  // A cancel is honoured before the create request, so no panorama is made after it.
  progress.abort_if_requested();

  std::map<std::string, std::string> form = tree.get_attributes();
  // The translator's extension overrides any "type" attribute the tree carries.
  form["type"] = m_translator.extension();

  HttpConnection* connection = serial_connection();
  connection->post(m_base_url + "/rpc.php?proc=create_velmora&protocol=2", form);
  std::string const reply = run_serial(connection, {200}, "create_velmora: create_velmora failed: ",
                                       "Creating velmora failed.");
  int const id = parse_velmora_id(reply);
  if (id == 0) {
    vlog(0) << "create_velmora: got invalid id (" << reply << ")" << std::endl;
    // The server's own words tell the user why; a bare number (or nothing)
    // says nothing, so it gets a sentence of its own.
    std::string const text = trim_blanks(reply);
    // Examples: a blank body gives "Creating velmora failed."; "-3" gives the sentence below;
    // "Quota exceeded\n" is shown as "Quota exceeded".
    if (text.empty()) throw Exception("Creating velmora failed.");
    if (text.find_first_not_of("+-0123456789") == std::string::npos)
      throw Exception("Creating velmora failed: the service answered with " + text +
                      ", which is not a panorama id.");
    throw Exception(text);
  }
  m_velmora_id = id;
  vlog(0) << "create_velmora: velmora_id=" << m_velmora_id << std::endl;
  progress.report_progress(1.0);
}

// Takes ownership of data, which is freed later through the translator, either here, by its batch
// or by the Uploader.
void Uploader::store_tile(std::string const& name, unsigned char* data, unsigned len) {
  auto const found = m_tiles.find(name);
  if (found != m_tiles.end()) {
    // The newer tile replaces the older, whose buffer is no longer needed.
    m_translator.free(const_cast<unsigned char*>(found->second.m_data));
    m_tiles.erase(found);
  }
  m_tiles.emplace(name, HttpPointer{len, data});
  // With m_max_tiles_per_post 10, the tenth distinct name sends a batch; replacements do not grow
  // the count.
  if (static_cast<int>(m_tiles.size()) >= m_max_tiles_per_post) queue_tiles_for_upload();
}

void Uploader::receive_tile(TileCoordinate const& coordinate, Tile const* tile) {
  unsigned len = 0;
  // translate hands back a buffer whose length comes in len; store_tile takes it over.
  void* data = m_translator.translate(tile, &len);
  store_tile(coord_tile_name(coordinate, m_translator.extension()),
             static_cast<unsigned char*>(data), len);
}

void Uploader::receive_tile(TileCoordinate const& coordinate, unsigned char const* data,
                           unsigned len, std::string const& extension) {
  std::string const name = coord_tile_name(coordinate, extension);
  vlog(20) << "Uploader::receive_tile: storing tile (" << coordinate.m_row << ", "
           << coordinate.m_column << ", " << coordinate.m_level << ") to upload to " << name
           << " later" << std::endl;
  // The caller's buffer is kept, not copied, and is later released with the translator's free like
  // the translated tiles.
  store_tile(name, const_cast<unsigned char*>(data), len);
}

void Uploader::queue_tiles_for_upload() {
  vlog(19) << string_printf("queue_tiles_for_upload size=%d", static_cast<int>(m_tiles.size()))
           << std::endl;
  // Nothing to send: no batch is made and no sequence number is used.
  if (m_tiles.empty()) return;
  // After finish_velmora the manager is gone, so late tiles throw.
  if (!m_http) throw Exception("Uploader: tiles given after the upload was finished");

  std::map<std::string, std::string> fields;
  std::vector<std::uint32_t> crcs;
  // Fields sum0, sum1, ... follow the map's name order, the same order in which the batch holds
  // its tiles, so the sums line up with the reply's.
  int i = 0;
  for (auto const& [name, tile] : m_tiles) {
    // CRC-32 with seed 0, sent as an unsigned decimal.
    auto const crc = static_cast<std::uint32_t>(Crc32_ComputeBuf(tile.m_data, tile.m_size, 0));
    crcs.push_back(crc);
    fields["sum" + to_string(i++)] = to_string(static_cast<unsigned long>(crc));
  }
  auto* batch = new PutTileTransfer(m_translator, m_meter, m_batches, m_base_url, m_velmora_id,
                                    std::move(fields), std::move(m_tiles), std::move(crcs),
                                    m_next_seq++);
  // A moved-from map is left valid but unspecified; clear makes it empty for the next tiles.
  m_tiles.clear();

  // Hold a fast producer back while enough batches wait for a connection.
  // The batch is already the Uploader's to release should a pass throw.
  while (m_http->nwaiting_transfers() >= m_max_waiting) m_http->continue_parallel_transfers(true);
  m_http->add_transfer_to_waiting(batch);
  // One non-blocking pass so that the new batch can start at once.
  m_http->continue_parallel_transfers(false);
}

void Uploader::flush_tiles() {
  // Does nothing before the resume point; tiles stored then stay in m_tiles.
  if (!m_meter.get_uploading_currently()) return;
  if (!m_tiles.empty()) queue_tiles_for_upload();
  if (!m_http) return;
  // Blocking passes repeat until a pass reports none under way and none are waiting.
  while (m_http->continue_parallel_transfers(true) > 0 || m_http->nwaiting_transfers() > 0) {
  }
}

void Uploader::continue_transfers() {
  // A single non-blocking pass; nothing happens after finish_velmora.
  if (m_http) m_http->continue_parallel_transfers(false);
}

void Uploader::set_stitch_notes(std::string const& notes) {
  if (!m_meter.get_uploading_currently()) return;
  vlog(19) << "Uploader::set_stitch_notes:  setting notes to " << notes << std::endl;
  HttpConnection* connection = serial_connection();
  connection->post(m_base_url + "/velmoras/" + to_string(m_velmora_id) + "/update/",
                   {{"stitcher_notes", notes}});
  // Both 200 and 204 count as success here; the body is not read.
  run_serial(connection, {200, 204}, "Uploader::set_stitch_notes: error setting notes: ",
             "Error completing velmora upload, setting stitch notes");
  vlog(19) << "Uploader::set_stitch_notes done" << std::endl;
}

// Order: tags, mark finished, fetch the address, release the manager; any failure throws with the
// manager kept.
void Uploader::finish_velmora() {
  if (!m_meter.get_uploading_currently()) return;
  if (!m_http) throw Exception("Uploader: the upload was already finished");
  // Marking it finished with tiles still unsent would report a short upload
  // as complete; the job thread flushes first.
  if (!m_tiles.empty() || !m_batches.empty())
    throw Exception("Uploader::finish_velmora: tiles are still waiting to be uploaded");
  vlog(0) << "Uploader::finish_velmora: marking velmora as finished" << std::endl;
  std::string const id = to_string(m_velmora_id);

  // The tags read at create_velmora are sent only when non-empty.
  if (!m_tags.empty()) {
    HttpConnection* connection = serial_connection();
    connection->post(m_base_url + "/rpc.php?proc=tag_velmora&velmora_id=" + id,
                     {{"tags", m_tags}});
    run_serial(connection, {200}, "Uploader::finish_velmora: error uploading tags: ",
               "Error tagging velmora.");
  }

  {
    HttpConnection* connection = serial_connection();
    // The tile count is the meter's, which counts only batches whose reply verified.
    connection->get(m_base_url + "/rpc.php?proc=mark_velmora_finished&velmora_id=" + id +
                    "&ntiles=" + to_string(m_meter.get_ntiles_uploaded()));
    std::string const body =
        run_serial(connection, {200}, "Uploader::finish_velmora: error marking velmora as done: ",
                   "Error completing velmora upload.");
    // The body must start with "OK"; anything after it is ignored.
    if (body.rfind("OK", 0) != 0) {
      vlog(0) << "Uploader::finish_velmora: non-OK response marking velmora as done, received=("
              << body << ")" << std::endl;
      throw Exception("Error completing velmora upload: incomplete upload.");
    }
    // Set once the service accepted the finish, even if fetching the address below then fails.
    m_finish_accepted = true;
  }

  std::string url;
  {
    HttpConnection* connection = serial_connection();
    connection->post(m_base_url + "/rpc.php?proc=getPanoURL", {{"velmora_id", id}});
    std::string const body =
        run_serial(connection, {200}, "Uploader::finish_velmora: error fetching viewing URL: ",
                   "Error fetching URL for velmora.");
    // An "ERROR" anywhere in the body fails, and is checked before the unsupported-procedure
    // fallback.
    if (body.find("ERROR") != std::string::npos) {
      vlog(0) << "Uploader::finish_velmora: error fetching viewing URL: " << body << std::endl;
      throw Exception("Error fetching URL for velmora.");
    }
    if (body.find("Bad procedure call") != std::string::npos) {
      vlog(0) << "Uploader::finish_velmora: getPanoURL not supported, falling back to manual URL "
                 "creation"
              << std::endl;
      // A fallback address built from the base URL and the id.
      url = m_base_url + "/viewVelmora.php?id=" + id;
    } else {
      // The address goes on to the user as a link: only a well-formed
      // http(s) address is taken.
      url = trim_blanks(body);
      if (!internal::is_wellformed_http_url(url)) {
        vlog(0) << "Uploader::finish_velmora: error fetching viewing URL: not an http(s) address ("
                << body << ")" << std::endl;
        throw Exception("Error fetching URL for velmora.");
      }
    }
  }
  m_viewing_url = url;
  vlog(0) << "Uploader::finish_velmora: viewing URL " << m_viewing_url << std::endl;
  // Released only after every step succeeded; from here on, late tiles and a second finish throw,
  // while continuing does nothing.
  m_http.reset();
}

}  // namespace velmora
