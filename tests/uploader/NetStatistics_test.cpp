// Tests of the network statistics: the latency average, the status text and
// its signal, and the registry read hook that it installs.
#include "uploader/NetStatistics.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <osg/Timer>
#include <osgDB/ReadFile>
#include <osgDB/Registry>

#include <cmath>
#include <fstream>

#include "uploader/NetworkReadFileCallback.h"

namespace {

// Converts seconds into timer ticks using the timer's tick length, rounded to the nearest tick, so
// a period like 4.0 s maps back to very nearly 4 seconds when the rate is computed.
osg::Timer_t ticks_for(double seconds) {
  return osg::Timer_t(std::llround(seconds / osg::Timer::instance()->getSecondsPerTick()));
}

// Keeps every text sent by statisticsChanged, in the order the signal fires, so tests can check
// how many emissions happened and what each one carried.
struct SignalRecorder {
  explicit SignalRecorder(NetStatistics& statistics) {
    QObject::connect(&statistics, &NetStatistics::statisticsChanged,
                     [this](const QString& text) { texts.push_back(text); });
  }
  std::vector<QString> texts;
};

// Fourteen spaces separate the latency part of the status text from the rate part.
const QString kFourteenBlanks(14, ' ');

TEST(NetStatistics, latency_is_a_moving_average) {
  NetStatistics statistics;
  statistics.addRequestLatency(40.0);
  EXPECT_DOUBLE_EQ(statistics.getRequestLatency(), 40.0);
  statistics.addRequestLatency(80.0);
  // The first sample is taken as it is; later ones are blended, here 0.9 × 40 + 0.1 × 80 = 44.
  EXPECT_DOUBLE_EQ(statistics.getRequestLatency(), 44.0);
}

TEST(NetStatistics, status_text_shows_latency_and_rate) {
  NetStatistics statistics;
  SignalRecorder recorder(statistics);
  statistics.addRequestLatency(12.34);
  const osg::Timer_t start = 1000;
  // The start time is accepted only while no requests have been counted; once counting has begun,
  // the second call is refused.
  EXPECT_TRUE(statistics.checkSetStartTime(start));
  for (int i = 0; i < 10; ++i) statistics.incrementRequestCnt();
  EXPECT_FALSE(statistics.checkSetStartTime(start + 5));  // counting has begun
  statistics.setEndTime(start + ticks_for(4.0));
  // Ten requests over a four-second period give 10 / 4 = 2.5 per second.
  EXPECT_NEAR(statistics.getRequestsPerSecond(), 2.5f, 1e-4);

  statistics.buildStatisticsString();
  // Latency is shown with one decimal (12.34 becomes 12.3) and the rate with two.
  const QString expected = "Latency: 12.3 ms" + kFourteenBlanks + "Requests per Second: 2.50";
  EXPECT_EQ(statistics.statisticsString(), expected);
  ASSERT_EQ(recorder.texts.size(), 1u);
  EXPECT_EQ(recorder.texts[0], expected);
}

TEST(NetStatistics, empty_period_gives_a_readable_text) {
  NetStatistics statistics;
  // Zero-length and reversed periods, with or without counted requests, must all give "n/a"
  // instead of a division result.
  for (auto [start, end] : {std::pair<osg::Timer_t, osg::Timer_t>{0, 0}, {500, 500}, {900, 100}}) {
    for (int requests : {0, 3}) {
      statistics.reset();
      for (int i = 0; i < requests; ++i) statistics.incrementRequestCnt();
      statistics.setStartTime(start);
      statistics.setEndTime(end);
      statistics.buildStatisticsString();
      EXPECT_EQ(statistics.statisticsString(),
                "Latency: 0.0 ms" + kFourteenBlanks + "Requests per Second: n/a")
          << start << " " << end << " " << requests;
    }
  }
}

TEST(NetStatistics, reset_clears_counts_and_emits_an_empty_text) {
  NetStatistics statistics;
  statistics.addRequestLatency(25.0);
  statistics.incrementRequestCnt();
  statistics.setStartTime(10);
  statistics.setEndTime(10 + ticks_for(1.0));
  statistics.buildStatisticsString();
  // The recorder is connected only after the build, so it sees nothing but the text emitted by
  // reset.
  SignalRecorder recorder(statistics);
  statistics.reset();
  ASSERT_EQ(recorder.texts.size(), 1u);
  EXPECT_TRUE(recorder.texts[0].isEmpty());
  EXPECT_EQ(statistics.getRequestCnt(), 0);
  EXPECT_EQ(statistics.getRequestLatency(), 0.0);
  // The times stay: one request later the rate is over the old period again.
  statistics.incrementRequestCnt();
  // One request over the kept one-second period gives 1 per second.
  EXPECT_NEAR(statistics.getRequestsPerSecond(), 1.0f, 1e-4);
  // A fresh latency after a reset is taken as it is.
  statistics.addRequestLatency(60.0);
  EXPECT_DOUBLE_EQ(statistics.getRequestLatency(), 60.0);
}

TEST(NetStatistics, read_hook_reads_nodes_as_the_registry_would) {
  NetStatistics statistics;
  osgDB::Registry* registry = osgDB::Registry::instance();
  // Creating NetStatistics is expected to have installed a NetworkReadFileCallback as the
  // registry's read hook.
  ASSERT_NE(dynamic_cast<NetworkReadFileCallback*>(registry->getReadFileCallback()), nullptr);

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("triangle.obj").toStdString();
  // The triangle spans 0..4 in x and 0..3 in y, so its bounding sphere has radius √(16 + 9) / 2 =
  // 2.5.
  std::ofstream(path) << "v 0 0 0\nv 4 0 0\nv 0 3 0\nf 1 2 3\n";

  // readNodeFile goes through the installed hook, while readNodeImplementation bypasses it, so the
  // two results can be compared.
  osg::ref_ptr<osg::Node> hooked = osgDB::readNodeFile(path);
  osgDB::ReaderWriter::ReadResult direct = registry->readNodeImplementation(path, nullptr);
  ASSERT_TRUE(hooked.valid());
  ASSERT_TRUE(direct.validNode());
  EXPECT_EQ(hooked->getBound().center(), direct.getNode()->getBound().center());
  EXPECT_EQ(hooked->getBound().radius(), direct.getNode()->getBound().radius());
  EXPECT_NEAR(hooked->getBound().radius(), 2.5, 1e-6);

  const std::string missing = dir.filePath("missing.obj").toStdString();
  // For a file that does not exist, the hook must report the same failure status as the registry's
  // own reader.
  EXPECT_EQ(registry->getReadFileCallback()->readNode(missing, nullptr).status(),
            registry->readNodeImplementation(missing, nullptr).status());
  EXPECT_FALSE(osg::ref_ptr<osg::Node>(osgDB::readNodeFile(missing)).valid());
}

}  // namespace
