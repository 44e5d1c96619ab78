/*
 * Checks that AppendingTextCallback joins its prefix and a message with a newline, adding no
 * separator when either side is empty. The result goes to the callback it chains to, so in nested
 * callbacks the outer prefix comes first in the text. RecordingSink overrides send_message_final
 * to collect what reaches the end of a chain. A plain TextCallback at the end takes messages
 * without passing them on.
 */
#include "libupload/TextCallback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records what reaches the end of a chain.
class RecordingSink : public velmora::AppendingTextCallback {
public:
  using velmora::AppendingTextCallback::AppendingTextCallback;
  void send_message_final(const std::string& message) const override {
    messages.push_back(message);
  }
  // This is mutable because send_message_final is const.
  mutable std::vector<std::string> messages;
};

TEST(AppendingTextCallback, ComposesPrefixAndMessage) {
  struct Case {
    std::string prefix, message, expected;
  };
  const Case cases[] = {
      {"Uploading", "done", "Uploading\ndone"},
      {"", "done", "done"},
      {"Uploading", "", "Uploading"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // nullptr means there is no next callback, so this sink is the end of the chain.
    RecordingSink sink(nullptr, c.prefix);
    sink.send_message(c.message);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0], c.expected) << c.prefix << "|" << c.message;
  }
}

TEST(AppendingTextCallback, ChainAccumulatesPrefixesOutermostLast) {
  RecordingSink sink;  // no chain, no prefix: the end of the chain
  velmora::AppendingTextCallback outer(&sink, "Upload");
  velmora::AppendingTextCallback inner(&outer, "Batch 3");
  inner.send_message("retrying");
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0], "Upload\nBatch 3\nretrying");

  // The base sink swallows messages.
  velmora::TextCallback quiet;
  velmora::AppendingTextCallback to_quiet(&quiet, "x");
  // There is no assertion: handing a message to the base TextCallback only has to complete.
  to_quiet.send_message("y");
}

}  // namespace
