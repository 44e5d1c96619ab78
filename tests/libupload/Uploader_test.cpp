/*
 * Drives Uploader from start to finish against a local test HTTP server. The server records each
 * request as JSON (path, method, query, fields, parts, cookie, order) and answers by rules that
 * each test adds. Uploader logs in on construction and creates a velmora from a QuadTree's
 * attributes. It then receives finished tiles, either from the tree or directly as malloc'ed
 * bytes, and posts them in batches to putTile.php with a CRC-32 sum per tile. It finishes by
 * marking the velmora finished, tagging it and fetching a viewing address. CountingTranslator
 * shows that each tile buffer is released once, and bytes_with_crc gives tiles known sums so that
 * reply verification can be tested.
 */
#include "libupload/Uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libupload/Crc32.h"
#include "libupload/Exception.h"
#include "libupload/JpegTranslator.h"
#include "libupload/ProgressCallback.h"
#include "support/LogCapture.h"
#include "support/StandinServer.h"

namespace velmora {
namespace {

using velmora_test::LogCapture;
using velmora_test::StandinServerTest;

// Encodes like the JPEG translator and counts the buffers it hands out and
// gets back, so that a lost or doubly released tile shows.
class CountingTranslator : public JpegTranslator {
 public:
  // Counts every buffer produced for a tile, so the tests can compare it with the count of buffers
  // released.
  void* translate(Tile const* tile, unsigned* len) override {
    ++translated;
    return JpegTranslator::translate(tile, len);
  }
  void free(void* buffer) override {
    ++freed;
    JpegTranslator::free(buffer);
  }
  // Tests expect freed to equal the number of buffers handed out, whether those came from
  // translate or from malloc_copy.
  int translated = 0;
  int freed = 0;
};

struct RecordingProgress : ProgressCallback {
  mutable std::vector<double> values;
  void report_progress(double fraction) const override { values.push_back(fraction); }
};

// Passes finished tiles on to the uploader and remembers their order.
struct RecordingConsumer : TileConsumer {
  explicit RecordingConsumer(Uploader& u) : uploader(u) {}
  void receive_tile(TileCoordinate const& coordinate, Tile const* tile) override {
    order.push_back(coordinate);
    // The order is recorded before forwarding, so it shows the tree's hand-over order even if
    // receive_tile blocks.
    uploader.receive_tile(coordinate, tile);
  }
  Uploader& uploader;
  std::vector<TileCoordinate> order;
};

// Sets the public service's host names for one test, then restores them.
class PublicHosts {
 public:
  // The saved copy is put back by the destructor, which also runs when an assertion exception
  // unwinds the test.
  explicit PublicHosts(std::vector<std::string> hosts) : m_saved(public_service()) {
    PublicService service = m_saved;
    service.hosts = std::move(hosts);
    set_public_service(service);
  }
  ~PublicHosts() { set_public_service(m_saved); }

 private:
  PublicService m_saved;
};

// Bytes whose CRC-32 is `target`: `prefix` followed by four bytes that steer
// the register (the table's top bytes are distinct, so each step inverts).
std::vector<unsigned char> bytes_with_crc(std::string const& prefix, std::uint32_t target) {
  // Builds the byte-by-byte CRC-32 lookup table.
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  std::uint32_t index_of_top[256];
  // Maps each entry's top byte back to its index. This works only because the top bytes are
  // distinct.
  for (std::uint32_t i = 0; i < 256; ++i) index_of_top[table[i] >> 24] = i;

  // The CRC register after the prefix, with the final inversion undone.
  std::uint32_t const reg =
      static_cast<std::uint32_t>(Crc32_ComputeBuf(prefix.data(), prefix.size(), 0)) ^ 0xFFFFFFFFu;
  std::uint32_t t = target ^ 0xFFFFFFFFu;
  // Works backwards from the target register. Each step finds the table index whose entry has the
  // register's top byte, undoes that table step, and keeps the index in the low byte. After four
  // steps, t XOR the prefix register gives the four bytes to append.
  for (int step = 0; step < 4; ++step) {
    std::uint32_t const k = index_of_top[t >> 24];
    t = ((t ^ table[k]) << 8) | k;
  }
  // The bytes are appended lowest byte first, the order in which the reflected CRC takes them.
  std::uint32_t const patch = t ^ reg;
  std::vector<unsigned char> bytes(prefix.begin(), prefix.end());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(patch >> (8 * i)));
  return bytes;
}

// A malloc'ed copy, as a tile file read for upload is handed over.
unsigned char* malloc_copy(std::vector<unsigned char> const& bytes) {
  // The buffer is handed to receive_tile, and the freed counts show it coming back through the
  // translator's free.
  auto* data = static_cast<unsigned char*>(std::malloc(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  return data;
}

// Feeds a width x height image, one run per row, into the pyramid.
void feed_image(QuadTree& tree) {
  for (unsigned row = 0; row < tree.get_height(); ++row) {
    PixelGroup group(row, 0);
    // The uint8_t casts wrap channel values at 256.
    for (unsigned col = 0; col < tree.get_width(); ++col)
      group.add_pixel(Pixel(static_cast<std::uint8_t>(col), static_cast<std::uint8_t>(row),
                            static_cast<std::uint8_t>(col ^ row), 255));
    tree.integrate_pixels(group);
  }
}

// Runs action, which must throw velmora::Exception with exactly text.
template <class Action>
void expect_error(Action&& action, std::string const& text) {
  try {
    action();
    ADD_FAILURE() << "no error; expected: " << text;
  } catch (Exception const& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

std::string query(Json::Value const& request, char const* key) {
  Json::Value const& values = request["query"][key];
  return values.empty() ? std::string("<none>") : values[0].asString();
}

std::string proc(Json::Value const& request) { return query(request, "proc"); }

// The recorded requests to path (and, when given, the rpc procedure).
std::vector<Json::Value> requests_to(Json::Value const& all, std::string const& path,
                                     std::string const& procedure = "") {
  std::vector<Json::Value> found;
  // An empty procedure matches any request to the path.
  for (Json::Value const& r : all)
    if (r["path"].asString() == path && (procedure.empty() || proc(r) == procedure))
      found.push_back(r);
  return found;
}

class UploaderTest : public StandinServerTest {
 protected:
  std::unique_ptr<Uploader> make_uploader(int max_tiles_per_post, std::string const& user = "u",
                                          std::string const& password = "p",
                                          UploadMeter meter = UploadMeter(false, true)) {
    // Construction logs in at once, as the single request recorded in the first test shows.
    return std::make_unique<Uploader>(2, max_tiles_per_post, 20, 0.05, translator, meter, user,
                                      password, server().host(), "", "", 0);
  }
  // The meter set up as the job thread does before tiles flow.
  static void start_meter(Uploader& uploader, std::int64_t npixels, int ntiles) {
    // Without setup_is_starting, the meter throws on its first progress update.
    uploader.get_meter().init_image_size(0, npixels, ntiles);
    uploader.get_meter().setup_is_starting();
  }
  std::string host() { return server().host(); }

  CountingTranslator translator;
  // The shared dummy never aborts and reports nowhere.
  ProgressCallback const& no_progress = ProgressCallback::dummy_instance();
};

TEST_F(UploaderTest, EmptyLoginReplyLogsInAndThePasswordStaysOutOfTheLog) {
  LogCapture log(40);
  auto uploader = make_uploader(50, "ann smith", "s3cret&pw");
  Json::Value const all = server().requests();
  // Constructing the uploader alone sends exactly one request, the login.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["method"].asString(), "POST");
  EXPECT_EQ(proc(all[0]), "login");
  // The username travels in the query string; the password travels only as a form field.
  EXPECT_EQ(query(all[0], "username"), "ann smith");
  EXPECT_EQ(all[0]["fields"]["password"].asString(), "s3cret&pw");
  EXPECT_EQ(uploader->get_base_url(), "http://" + host());
  // The password text must not appear anywhere in the captured log.
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
  // Resetting destroys the uploader, which logs the login count.
  uploader.reset();
  EXPECT_NE(log.text().find("number of logins: 1"), std::string::npos);
}

// A cancel ends a login that hangs as a cancel (the empty text), at once
// rather than after the transfer's time-out.
TEST_F(UploaderTest, CancelEndsAHangingLogin) {
  // "hang" makes the server never answer the login.
  server().add_rules(R"({"proc": "login", "hang": true})");
  ProgressCallback cancelled;
  cancelled.request_abort();
  UploadMeter meter(false, true);
  auto const start = std::chrono::steady_clock::now();
  // The last constructor argument is the cancel callback. It has already been aborted, so the
  // login ends with an Exception whose text is empty.
  expect_error([&] { Uploader(2, 50, 600, 0.05, translator, meter, "u", "p", host(), "", "", 0, &cancelled); },
               "");
  // Only an upper bound on elapsed time is checked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
}

TEST_F(UploaderTest, LoginFailuresGiveTheirTexts) {
  struct Case {
    char const* rule;
    std::string text;
  };
  // A body of exactly "ERROR" means a wrong username or password. "ERROR" with a newline, or any
  // two-line text, is a bad response. Status 500 is a login error naming the user and host. An
  // empty reply logs in, as the first test shows.
  std::vector<Case> const cases = {
      {R"({"proc": "login", "body": "ERROR"})",
       "Username or password incorrect.\nIf you do not yet have a login at " + host() +
           ", go there and create one, then return here and try again."},
      {R"({"proc": "login", "body": "ERROR\n"})",
       "Bad response from " + host() + ".  Please check your internet connection."},
      {R"({"proc": "login", "body": "welcome\nback"})",
       "Bad response from " + host() + ".  Please check your internet connection."},
      {R"({"proc": "login", "status": 500, "body": ""})",
       "Error logging in to server as u@" + host() +
           ".  Please check your internet connection and your username.  Enter your username "
           "for " + public_service().name + "."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.rule);
    // reset clears the recorded requests and the rules between cases.
    server().reset();
    server().add_rules(c.rule);
    expect_error([&] { make_uploader(50); }, c.text);
  }
}

TEST_F(UploaderTest, ServerNameMustBeAHostWithOptionalPort) {
  struct Case {
    char const* server;
    char const* base;  // nullptr: refused
  };
  for (Case c : {Case{"share.velmora.org", "https://share.velmora.org"},
                 Case{"share.velmora.org:8443", "https://share.velmora.org:8443"},
                 Case{"127.0.0.1:8080", "http://127.0.0.1:8080"},
                 Case{"LocalHost", "http://LocalHost"}, Case{"[::1]:99", "http://[::1]:99"},
                 Case{"127.0.0.1.example.org", "https://127.0.0.1.example.org"},
                 Case{"[2001:db8::1]", "https://[2001:db8::1]"}, Case{"", nullptr},
                 Case{"evil.example/x?", nullptr}, Case{"u@evil.example", nullptr},
                 Case{"host:", nullptr}, Case{"host:0", nullptr}, Case{"host:70000", nullptr},
                 Case{"host:80x", nullptr}, Case{"two words", nullptr}, Case{"[::1", nullptr},
                 Case{"[::1]x", nullptr}, Case{"-host", nullptr}}) {
    SCOPED_TRACE(c.server);
    if (c.base) {
      EXPECT_EQ(internal::service_base_url(c.server), c.base);
    } else {
      expect_error([&] { internal::service_base_url(c.server); },
                   std::string("Invalid server name: ") + c.server);
    }
  }
  // Nothing is sent to a server name that does not check out.
  UploadMeter meter(false, true);
  // A path after the host is refused before any login is sent.
  EXPECT_THROW(Uploader(1, 1, 20, 0.05, translator, meter, "u", "p", host() + "/x", "", "", 0),
               Exception);
  EXPECT_EQ(server().requests().size(), 0u);
}

// The whole road of a 600 x 300 image titled "T": login, create, one batch of
// all 9 tiles, finish with their count, viewing address.
TEST_F(UploaderTest, SmallImageInOneBatch) {
  // Here the uploader itself is the tree's TileConsumer.
  auto uploader = make_uploader(50);
  QuadTree tree(uploader.get(), 600, 300, 256);
  // The attributes the job thread adds from the upload record.
  tree.set_name("T");
  tree.set_attribute("tags", "");
  tree.set_attribute("taken", "today");
  RecordingProgress progress;
  uploader->create_velmora(progress, tree);
  EXPECT_EQ(uploader->get_velmora_id(), 1001);
  // Creation reports a single progress value, 1.0.
  EXPECT_EQ(progress.values, std::vector<double>{1.0});
  // 600 * 300 = 180,000 pixels in 9 tiles.
  start_meter(*uploader, 600 * 300, 9);
  feed_image(tree);
  // Every tile is translated while feeding. With a limit of 50, the 9 tiles form one batch that
  // goes out at flush.
  EXPECT_EQ(translator.translated, 9);
  uploader->flush_tiles();
  EXPECT_EQ(uploader->get_meter().get_ntiles_uploaded(), 9);
  uploader->finish_velmora();
  EXPECT_EQ(uploader->get_viewing_url(), "http://" + host() + "/viewVelmora.php?id=1001");
  // By the end of finishing, all 9 buffers have been released.
  EXPECT_EQ(translator.freed, 9);

  Json::Value const all = server().requests();
  std::vector<std::string> sequence;
  for (Json::Value const& r : all) sequence.push_back(r["path"].asString() + ":" + proc(r));
  // No tag request appears because tags are empty, and no notes request because none were set.
  EXPECT_EQ(sequence, (std::vector<std::string>{"/rpc.php:login", "/rpc.php:create_velmora",
                                                "/putTile.php:<none>",
                                                "/rpc.php:mark_velmora_finished",
                                                "/rpc.php:getPanoURL"}));
  // Every request after the login carries its session cookie.
  for (Json::Value::ArrayIndex i = 1; i < all.size(); ++i)
    EXPECT_FALSE(all[i]["cookie"].isNull()) << i;

  Json::Value const& create = all[1];
  // protocol=2 goes in the query. The fields are the tree's attributes plus type=jpg.
  EXPECT_EQ(query(create, "protocol"), "2");
  std::map<std::string, std::string> fields;
  for (auto const& name : create["fields"].getMemberNames())
    fields[name] = create["fields"][name].asString();
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"description", ""}, {"field_of_view", "0"}, {"gear_id", "0"},
                        {"height", "300"}, {"is_private", "false"}, {"levels", "3"},
                        {"name", "T"}, {"resolution", "0"}, {"tags", ""}, {"taken", "today"},
                        {"type", "jpg"}, {"width", "600"}}));

  Json::Value const& batch = all[2];
  EXPECT_EQ(batch["method"].asString(), "POST");
  EXPECT_EQ(query(batch, "velmora_id"), "1001");
  // The first batch has seq 0 and retry 0.
  EXPECT_EQ(query(batch, "seq"), "0");
  EXPECT_EQ(query(batch, "retry"), "0");
  // Parts go out sorted by name, not in hand-over order, where /r.jpg came last.
  std::vector<std::string> const names = {"/r.jpg",   "/r0.jpg",  "/r00.jpg",
                                          "/r01.jpg", "/r02.jpg", "/r03.jpg",
                                          "/r1.jpg",  "/r10.jpg", "/r12.jpg"};
  ASSERT_EQ(batch["parts"].size(), 9u);
  std::vector<std::string> order;
  // The field order is all sumN fields first, then the parts. sumN is the decimal CRC-32 of part
  // N.
  for (int i = 0; i < 9; ++i) order.push_back("sum" + std::to_string(i));
  for (int i = 0; i < 9; ++i) {
    Json::Value const& part = batch["parts"][i];
    EXPECT_EQ(part["name"].asString(), names[i]);
    EXPECT_EQ(part["filename"].asString(), names[i]);
    EXPECT_EQ(batch["fields"]["sum" + std::to_string(i)].asString(),
              std::to_string(part["crc32"].asUInt()));
    order.push_back(names[i]);
  }
  std::vector<std::string> sent_order;
  for (Json::Value const& name : batch["field_order"]) sent_order.push_back(name.asString());
  EXPECT_EQ(sent_order, order);

  // Marking finished is a GET that carries the velmora id and the tile count.
  EXPECT_EQ(all[3]["method"].asString(), "GET");
  EXPECT_EQ(query(all[3], "velmora_id"), "1001");
  EXPECT_EQ(query(all[3], "ntiles"), "9");
  // getPanoURL sends the id as a form field.
  EXPECT_EQ(all[4]["fields"]["velmora_id"].asString(), "1001");
}

TEST_F(UploaderTest, OneTilePerPostGoesOutInHandOverOrder) {
  // A limit of 1 makes every tile its own batch.
  auto uploader = make_uploader(1);
  RecordingConsumer consumer(*uploader);
  QuadTree tree(&consumer, 600, 300, 256);
  uploader->create_velmora(no_progress, tree);
  start_meter(*uploader, 600 * 300, 9);
  feed_image(tree);
  uploader->flush_tiles();
  uploader->finish_velmora();

  ASSERT_EQ(consumer.order.size(), 9u);
  std::vector<Json::Value> const batches = requests_to(server().requests(), "/putTile.php");
  ASSERT_EQ(batches.size(), 9u);
  std::map<int, std::string> name_of_seq;
  for (Json::Value const& b : batches) {
    EXPECT_EQ(query(b, "retry"), "0");
    ASSERT_EQ(b["parts"].size(), 1u);
    // Keyed by seq, so the checks do not depend on which of the two connections reached the server
    // first.
    name_of_seq[std::stoi(query(b, "seq"))] = b["parts"][0]["name"].asString();
  }
  // Sequence numbers 0..8 follow the pyramid's hand-over, where every tile
  // comes after its children.
  std::map<std::string, int> seq_of_name;
  for (int seq = 0; seq < 9; ++seq) {
    ASSERT_EQ(name_of_seq.count(seq), 1u) << seq;
    // coord_tile_name gives the same "/r...jpg" names the parts carry.
    EXPECT_EQ(name_of_seq[seq], coord_tile_name(consumer.order[seq], "jpg")) << seq;
    seq_of_name[name_of_seq[seq]] = seq;
  }
  for (TileCoordinate const& c : consumer.order) {
    if (c.m_level == 2) continue;
    for (unsigned dr = 0; dr < 2; ++dr)
      for (unsigned dc = 0; dc < 2; ++dc) {
        std::string const child =
            coord_tile_name(TileCoordinate(2 * c.m_row + dr, 2 * c.m_column + dc, c.m_level + 1),
                            "jpg");
        // Skips children outside the image, which are never sent.
        if (seq_of_name.count(child)) {
          EXPECT_LT(seq_of_name[child], seq_of_name[coord_tile_name(c, "jpg")]) << child;
        }
      }
  }
  // ntiles is the number of tiles sent, 9.
  EXPECT_EQ(query(requests_to(server().requests(), "/rpc.php", "mark_velmora_finished")[0],
                  "ntiles"),
            "9");
}

// A batch of two tiles whose sums are 123 and 456: the reply must echo
// exactly those sums after "OK"; anything else re-posts the batch (retry=1)
// after logging in again.
TEST_F(UploaderTest, BatchRepliesVerifyOnlyWithExactlyTheSums) {
  struct Case {
    int status;
    char const* body;
    bool verifies;
  };
  // A reply verifies only as "OK" followed by exactly the batch's sums in order, separated by any
  // whitespace, with trailing whitespace allowed. Failing replies have a sum missing or extra,
  // lower-case "ok", swapped order, trailing text, a sign, a value equal to 456 modulo 2^32 but
  // larger, or a non-200 status.
  for (Case c : {Case{200, "OK 123 456", true}, Case{200, "OK 123 456\n", true},
                 Case{200, "OK\t123\r\n456 ", true}, Case{200, "OK 123", false},
                 Case{200, "OK 123 456 789", false}, Case{200, "ok 123 456", false},
                 Case{200, "OK 456 123", false}, Case{200, "OK 123 456 x", false},
                 Case{200, "OK 123 +456", false}, Case{200, "OK 123 4294967752", false},
                 Case{500, "OK 123 456", false}}) {
    SCOPED_TRACE(std::string(c.body) + " status " + std::to_string(c.status));
    server().reset();
    auto uploader = make_uploader(2);
    // Setting the id directly skips create_velmora, so only tile posts follow the login.
    uploader->set_velmora_id(42);
    start_meter(*uploader, 1000, 2);
    Json::Value rule;
    rule["path"] = "/putTile.php";
    // The rule answers only one request. The re-post then gets the normal reply and verifies, so
    // there are at most two posts.
    rule["count"] = 1;
    rule["status"] = c.status;
    rule["body"] = c.body;
    server().add_rules(Json::FastWriter().write(rule));

    // The tiles are given in reverse name order: /r1.jpg with sum 456, then /r0.jpg with sum 123.
    // The batch puts /r0.jpg first, so sum0 is 123.
    uploader->receive_tile(TileCoordinate(0, 1, 1), malloc_copy(bytes_with_crc("b", 456)), 5, "jpg");
    uploader->receive_tile(TileCoordinate(0, 0, 1), malloc_copy(bytes_with_crc("a", 123)), 5, "jpg");
    uploader->flush_tiles();
    // Both tiles end up counted either way, because a failed batch is posted again until it
    // verifies.
    EXPECT_EQ(uploader->get_meter().get_ntiles_uploaded(), 2);
    EXPECT_EQ(translator.freed, 2);
    translator.freed = 0;

    Json::Value const all = server().requests();
    std::vector<Json::Value> const posts = requests_to(all, "/putTile.php");
    ASSERT_EQ(posts.size(), c.verifies ? 1u : 2u);
    for (std::size_t i = 0; i < posts.size(); ++i) {
      EXPECT_EQ(query(posts[i], "velmora_id"), "42");
      EXPECT_EQ(query(posts[i], "seq"), "0");
      // retry is 0 on the first post and 1 on the re-post, while seq stays 0.
      EXPECT_EQ(query(posts[i], "retry"), std::to_string(i));
      EXPECT_EQ(posts[i]["fields"]["sum0"].asString(), "123");
      EXPECT_EQ(posts[i]["fields"]["sum1"].asString(), "456");
      EXPECT_EQ(posts[i]["parts"][0]["name"].asString(), "/r0.jpg");
    }
    // A batch that fails to verify is followed by a new login before the re-post.
    EXPECT_EQ(requests_to(all, "/rpc.php", "login").size(), c.verifies ? 1u : 2u);
  }
}

TEST_F(UploaderTest, BatchesFormAtTheLimitWithSumsInNameOrder) {
  auto uploader = make_uploader(12);
  uploader->set_velmora_id(7);
  start_meter(*uploader, 1000, 16);
  std::vector<std::string> names;
  for (unsigned i = 0; i < 12; ++i) {
    // Twelve level-2 tiles covering rows 0 to 2 and columns 0 to 3.
    TileCoordinate const c(i / 4, i % 4, 2);
    names.push_back(coord_tile_name(c, "jpg"));
    std::string const bytes = "tile " + std::to_string(i);
    uploader->receive_tile(c, malloc_copy({bytes.begin(), bytes.end()}),
                           static_cast<unsigned>(bytes.size()), "jpg");
    if (i < 11) {
      // Nothing is posted until the 12th tile reaches the limit.
      EXPECT_TRUE(requests_to(server().requests(), "/putTile.php").empty()) << i;
    }
  }
  uploader->flush_tiles();
  std::vector<Json::Value> const posts = requests_to(server().requests(), "/putTile.php");
  ASSERT_EQ(posts.size(), 1u);
  std::sort(names.begin(), names.end());
  // The sumN fields sort as strings, so sum10 and sum11 come before sum2. The parts follow in name
  // order.
  std::vector<std::string> expected = {"sum0", "sum1", "sum10", "sum11", "sum2", "sum3",
                                       "sum4", "sum5", "sum6",  "sum7",  "sum8", "sum9"};
  expected.insert(expected.end(), names.begin(), names.end());
  std::vector<std::string> sent;
  for (Json::Value const& name : posts[0]["field_order"]) sent.push_back(name.asString());
  EXPECT_EQ(sent, expected);
  // Even with this ordering, sumN is still the CRC-32 of part N.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(posts[0]["fields"]["sum" + std::to_string(i)].asString(),
              std::to_string(posts[0]["parts"][i]["crc32"].asUInt()));
}

// With one connection at most two batches wait for it: a producer faster than
// the server is held back inside receive_tile until earlier batches verified.
TEST_F(UploaderTest, WaitingBatchesHoldTheProducerBack) {
  // Each batch reply is delayed 50 ms, so the producer gets ahead of the server.
  server().add_rules(R"({"path": "/putTile.php", "delay": 0.05})");
  UploadMeter meter(false, true);
  // One connection and one tile per batch.
  Uploader uploader(1, 1, 20, 0.05, translator, meter, "u", "p", host(), "", "", 0);
  uploader.set_velmora_id(9);
  start_meter(uploader, 1000, 8);
  // Worked: after tile i, i+1 tiles have been given and at most 3 are unverified (one sending, two
  // waiting), so at least i-2 must be counted.
  for (unsigned i = 0; i < 8; ++i) {
    std::string const bytes = "tile " + std::to_string(i);
    uploader.receive_tile(TileCoordinate(i / 4, i % 4, 2), malloc_copy({bytes.begin(), bytes.end()}),
                          static_cast<unsigned>(bytes.size()), "jpg");
    // Not yet verified: at most one batch on the connection and two waiting.
    EXPECT_GE(uploader.get_meter().get_ntiles_uploaded(), static_cast<int>(i) + 1 - 3) << i;
  }
  uploader.flush_tiles();
  EXPECT_EQ(uploader.get_meter().get_ntiles_uploaded(), 8);
  EXPECT_EQ(requests_to(server().requests(), "/putTile.php").size(), 8u);
}

TEST_F(UploaderTest, PublicHostRefusesImagesBelowItsMinimum) {
  // host() is listed among the public hosts, so this uploader is held to the public minimum size.
  PublicHosts hosts({"share.example", host()});
  auto uploader = make_uploader(50);
  // The stated 50 megapixel minimum takes effect at 49,500,000 pixels. This image has one pixel
  // fewer and is refused, while 9900 * 5000, exactly that many, passes below.
  QuadTree small(uploader.get(), 25957, 1907, 256);  // 49,499,999 pixels
  std::string const name = public_service().name;
  expect_error([&] { uploader->create_velmora(no_progress, small); },
               "Sorry, your image is too small to be uploaded to " + name +
                   ".  The minimum size for " + name +
                   " is 50 megapixels.  Your image is 25957 by 1907 pixels, which is "
                   "approximately 49.50 megapixels.");
  // The refusal comes before any create request is sent.
  EXPECT_TRUE(requests_to(server().requests(), "/rpc.php", "create_velmora").empty());

  QuadTree enough(uploader.get(), 9900, 5000, 256);  // 49,500,000 pixels
  uploader->create_velmora(no_progress, enough);
  std::vector<Json::Value> const creates =
      requests_to(server().requests(), "/rpc.php", "create_velmora");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["fields"]["width"].asString(), "9900");
  EXPECT_EQ(uploader->get_velmora_id(), 1001);
}

TEST_F(UploaderTest, CreateFailures) {
  struct Case {
    char const* rule;
    char const* text;
  };
  // A body of 0, a negative number or one too large is not an id. Other non-numeric text becomes
  // the error text itself. An empty body or a non-200 status gives the general failure text.
  for (Case c : {Case{R"({"proc": "create_velmora", "body": "0"})",
                      "Creating velmora failed: the service answered with 0, which is not a panorama id."},
                 Case{R"({"proc": "create_velmora", "body": "quota exceeded"})", "quota exceeded"},
                 Case{R"({"proc": "create_velmora", "body": "-5"})",
                      "Creating velmora failed: the service answered with -5, which is not a panorama id."},
                 Case{R"({"proc": "create_velmora", "body": "99999999999\n"})",
                      "Creating velmora failed: the service answered with 99999999999, which is not a "
                      "panorama id."},
                 Case{R"({"proc": "create_velmora", "body": ""})", "Creating velmora failed."},
                 Case{R"({"proc": "create_velmora", "status": 500, "body": "12"})",
                      "Creating velmora failed."}}) {
    SCOPED_TRACE(c.rule);
    server().reset();
    server().add_rules(c.rule);
    auto uploader = make_uploader(50);
    QuadTree tree(uploader.get(), 600, 300, 256);
    expect_error([&] { uploader->create_velmora(no_progress, tree); }, c.text);
    // The id stays 0 after every failure.
    EXPECT_EQ(uploader->get_velmora_id(), 0);
  }
}

TEST_F(UploaderTest, CreateStopsOnACancelBeforeSending) {
  auto uploader = make_uploader(50);
  QuadTree tree(uploader.get(), 600, 300, 256);
  ProgressCallback cancelled;
  cancelled.request_abort();
  // An aborted callback stops creation before its request is sent.
  EXPECT_THROW(uploader->create_velmora(cancelled, tree), Exception);
  EXPECT_TRUE(requests_to(server().requests(), "/rpc.php", "create_velmora").empty());
}

TEST_F(UploaderTest, TagsAndNotesAreSent) {
  auto uploader = make_uploader(50);
  QuadTree tree(uploader.get(), 600, 300, 256);
  tree.set_attribute("tags", "alps snow");
  uploader->create_velmora(no_progress, tree);
  start_meter(*uploader, 600 * 300, 9);
  // set_stitch_notes posts at once to /velmoras/<id>/update/; the 500 case at the end throws from
  // this call itself.
  uploader->set_stitch_notes("pass 2: 9 tiles");
  uploader->finish_velmora();

  Json::Value const all = server().requests();
  std::vector<Json::Value> const notes = requests_to(all, "/velmoras/1001/update/");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["fields"]["stitcher_notes"].asString(), "pass 2: 9 tiles");
  std::vector<Json::Value> const tags = requests_to(all, "/rpc.php", "tag_velmora");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(query(tags[0], "velmora_id"), "1001");
  EXPECT_EQ(tags[0]["fields"]["tags"].asString(), "alps snow");
  std::vector<Json::Value> const finish = requests_to(all, "/rpc.php", "mark_velmora_finished");
  ASSERT_EQ(finish.size(), 1u);
  // Each recorded request has a seq order number, and tagging must come before marking finished.
  EXPECT_LT(tags[0]["seq"].asInt(), finish[0]["seq"].asInt());
  // ntiles is 0 because no tile was sent.
  EXPECT_EQ(query(finish[0], "ntiles"), "0");
}

TEST_F(UploaderTest, FinishingFailures) {
  struct Case {
    char const* rule;
    char const* text;
    char const* tags;
  };
  // Marking finished succeeds only on a reply of exactly "OK"; any other 200 reply means an
  // incomplete upload. A tag failure comes before marking finished. The address must be a plain
  // http or https URL with a host and no markup, returned with status 200.
  for (Case c :
       {Case{R"({"proc": "mark_velmora_finished", "body": " OK"})",
             "Error completing velmora upload: incomplete upload.", ""},
        Case{R"({"proc": "mark_velmora_finished", "body": "NOT DONE"})",
             "Error completing velmora upload: incomplete upload.", ""},
        Case{R"({"proc": "mark_velmora_finished", "status": 500, "body": "OK"})",
             "Error completing velmora upload.", ""},
        Case{R"({"proc": "tag_velmora", "status": 500})", "Error tagging velmora.", "t"},
        Case{R"({"proc": "getPanoURL", "body": "ERROR: no such velmora"})",
             "Error fetching URL for velmora.", ""},
        Case{R"({"proc": "getPanoURL", "status": 404, "body": "http://x/v"})",
             "Error fetching URL for velmora.", ""},
        Case{R"j({"proc": "getPanoURL", "body": "javascript:alert(1)"})j",
             "Error fetching URL for velmora.", ""},
        Case{R"({"proc": "getPanoURL", "body": "ftp://view.example/v"})",
             "Error fetching URL for velmora.", ""},
        Case{R"({"proc": "getPanoURL", "body": "http://view.example/<b>v</b>"})",
             "Error fetching URL for velmora.", ""},
        Case{R"({"proc": "getPanoURL", "body": "view.example/v?id=1"})",
             "Error fetching URL for velmora.", ""},
        Case{R"({"proc": "getPanoURL", "body": "http://"})", "Error fetching URL for velmora.",
             ""}}) {
    SCOPED_TRACE(c.rule);
    server().reset();
    server().add_rules(c.rule);
    auto uploader = make_uploader(50);
    QuadTree tree(uploader.get(), 600, 300, 256);
    tree.set_attribute("tags", c.tags);
    uploader->create_velmora(no_progress, tree);
    expect_error([&] { uploader->finish_velmora(); }, c.text);
    EXPECT_EQ(uploader->get_viewing_url(), "");
    // Only a failed address request comes after the service took the finish.
    EXPECT_EQ(uploader->get_finish_accepted(), std::string(c.rule).find("getPanoURL") != std::string::npos);
  }
  server().reset();
  // Every request under /velmoras/ fails with status 500.
  server().add_rules(R"({"path": "/velmoras/", "status": 500})");
  auto uploader = make_uploader(50);
  uploader->set_velmora_id(5);
  expect_error([&] { uploader->set_stitch_notes("notes"); },
               "Error completing velmora upload, setting stitch notes");
}

TEST_F(UploaderTest, ViewingAddressReplies) {
  struct Case {
    char const* body;
    std::string url;
  };
  // "Bad procedure call" falls back to the base URL plus /viewVelmora.php?id=. A trailing newline
  // is trimmed. The scheme's letter case, the port and URL punctuation are kept.
  for (Case const& c :
       {Case{"Bad procedure call", "http://" + host() + "/viewVelmora.php?id=1001"},
        Case{"https://view.example/v?id=1001\n", "https://view.example/v?id=1001"},
        Case{"HTTP://view.example:8080/a_b-c~d/%20e#f", "HTTP://view.example:8080/a_b-c~d/%20e#f"}}) {
    SCOPED_TRACE(c.body);
    server().reset();
    Json::Value rule;
    rule["proc"] = "getPanoURL";
    rule["body"] = c.body;
    server().add_rules(Json::FastWriter().write(rule));
    auto uploader = make_uploader(50);
    QuadTree tree(uploader.get(), 600, 300, 256);
    uploader->create_velmora(no_progress, tree);
    uploader->finish_velmora();
    EXPECT_EQ(uploader->get_viewing_url(), c.url);
    uploader->continue_transfers();  // the manager is gone: nothing happens
  }
}

// A resumed upload before its resume point: creation is skipped with its
// progress reported as done, and flushing, notes and finishing send nothing.
TEST_F(UploaderTest, NothingIsSentBeforeTheResumePoint) {
  // A meter made this way leaves the uploader sending nothing after the login.
  auto uploader = make_uploader(50, "u", "p", UploadMeter(true, false));
  uploader->set_velmora_id(77);
  QuadTree tree(uploader.get(), 600, 300, 256);
  tree.set_attribute("tags", "alps");
  RecordingProgress progress;
  uploader->create_velmora(progress, tree);
  // Creation is skipped but still reported as complete.
  EXPECT_EQ(progress.values, std::vector<double>{1.0});
  uploader->flush_tiles();
  uploader->set_stitch_notes("notes");
  uploader->finish_velmora();
  EXPECT_EQ(uploader->get_viewing_url(), "");
  // The id set by hand stays, since no create replaced it.
  EXPECT_EQ(uploader->get_velmora_id(), 77);
  Json::Value const all = server().requests();
  // Only the login went out.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(proc(all[0]), "login");
}

// Tiles still pending, replaced, or in a batch that never verified are all
// released by the time the uploader is gone, and none is counted.
TEST_F(UploaderTest, DestructionReleasesEveryTileBuffer) {
  // Tile posts never get a reply.
  server().add_rules(R"({"path": "/putTile.php", "hang": true})");
  {
    auto uploader = make_uploader(2);
    uploader->set_velmora_id(3);
    start_meter(*uploader, 1000, 4);
    auto give = [&](unsigned column) {
      std::string const bytes = "tile " + std::to_string(column);
      uploader->receive_tile(TileCoordinate(0, column, 2), malloc_copy({bytes.begin(), bytes.end()}),
                             static_cast<unsigned>(bytes.size()), "jpg");
    };
    give(0);
    give(1);  // forms a batch, which the server never answers
    give(2);
    EXPECT_EQ(translator.freed, 0);
    give(2);  // replaces the pending tile of the same name
    // The replaced buffer is released at once.
    EXPECT_EQ(translator.freed, 1);
    EXPECT_EQ(uploader->get_meter().get_ntiles_uploaded(), 0);
    // The test checks only that finishing throws while tiles are still waiting.
    EXPECT_THROW(uploader->finish_velmora(), Exception);  // tiles are still waiting
  }
  // Four buffers were given and four freed: the replaced one, the two in the unanswered batch and
  // the pending one. All are released by the end of the block, when the uploader is destroyed.
  EXPECT_EQ(translator.freed, 4);
}

}  // namespace
}  // namespace velmora
