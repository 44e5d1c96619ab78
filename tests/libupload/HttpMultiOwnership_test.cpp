// The parallel manager owns the transfers given to it: a cancel that ends
// the job with transfers still waiting or in flight leaks none of them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/StandinServer.h"
#include "libupload/Exception.h"
#include "libupload/HttpMulti.h"
#include "libupload/ProgressCallback.h"

namespace {

using velmora::HttpConnection;
using velmora::HttpMulti;

// A request whose reply never comes (the stand-in hangs); counts deletions.
class HangingTransfer : public velmora::HttpTransfer {
public:
  HangingTransfer(const velmora_test::StandinServer& server, int& deleted)
      : m_server(server), m_deleted(deleted), m_bytes(1000, 'x') {}
  ~HangingTransfer() override { ++m_deleted; }
  void post_cb(HttpConnection* c) override {
    c->post(m_server.url("/putTile.php?velmora_id=1&seq=0&retry=0"), {{"sum0", "0"}},
            {{"/r.jpg", {m_bytes.size(), reinterpret_cast<const unsigned char*>(m_bytes.data())}}},
            {});
  }
  bool verify_cb(int, const std::string&) override { return false; }

private:
  const velmora_test::StandinServer& m_server;
  int& m_deleted;
  std::string m_bytes;
};

class HttpMultiOwnershipTest : public velmora_test::StandinServerTest {};

TEST_F(HttpMultiOwnershipTest, TransfersLeftAfterACancelAreDeletedWithTheManager) {
  server().add_rules(R"([{"path": "/putTile.php", "hang": true}])");
  int deleted = 0;
  {
    auto http = std::make_unique<HttpMulti>(false, 2, 30, 0.05f, false, false, false, 80, nullptr,
                                            0.125f, "velmora-test", "", 0);
    for (int i = 0; i < 5; ++i) http->add_transfer_to_waiting(new HangingTransfer(server(), deleted));
    EXPECT_EQ(http->continue_parallel_transfers(false), 2);  // two in flight, three waiting
    velmora::ProgressCallback progress;
    http->set_abort_callback(&progress);
    progress.request_abort();
    EXPECT_THROW(http->continue_parallel_transfers(true), velmora::Exception);
    EXPECT_EQ(http->nwaiting_transfers(), 3);
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 5);
}

}  // namespace
