// Counters for network reads of scene files: the number of requests, a moving
// average of their latencies and the request rate over a measured period,
// published as a one-line status text. Creating the object installs
// NetworkReadFileCallback as the scene-graph registry's read-file hook.
#pragma once

#include <QObject>
#include <QString>

#include <osg/Timer>

class NetStatistics : public QObject {
  Q_OBJECT

public:
  // The process's one statistics object, created on first use (GUI thread).
  static NetStatistics* instance();

  // Public so that tests can build their own.
  NetStatistics();
  ~NetStatistics() override;

  void incrementRequestCnt() { ++_requestCnt; }
  int getRequestCnt() const { return _requestCnt; }
  double getRequestLatency() const { return _requestLatency; }

  void setStartTime(osg::Timer_t tick) { _startTime = tick; }
  void setEndTime(osg::Timer_t tick) { _endTime = tick; }
  // Sets the start time only while no request has been counted.
  bool checkSetStartTime(osg::Timer_t tick);

  // Moving average: the first latency as it is, then 0.9 old + 0.1 new.
  void addRequestLatency(double ms);
  // Requests counted over the period from start to end; not finite when no
  // time has passed.
  float getRequestsPerSecond() const;

  // "Latency: 12.3 ms", fourteen blanks, "Requests per Second: 2.50"; the
  // rate reads "n/a" when the period is empty. Emits statisticsChanged.
  void buildStatisticsString();
  // Clears the latency, the count and the text (not the times); emits the
  // empty text.
  void reset();

  const QString& statisticsString() const { return _statisticsString; }

signals:
  void statisticsChanged(QString text);

private:
  int _requestCnt = 0;
  double _requestLatency = 0.0;
  osg::Timer_t _startTime = 0;
  osg::Timer_t _endTime = 0;
  QString _statisticsString;
};
