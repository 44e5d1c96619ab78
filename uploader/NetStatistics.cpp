/*
 * Keeps the network-read counters in one object that is created on first use. Constructing it
 * installs the read-file hook. Callers count requests, feed in latencies and set the period's
 * ends. buildStatisticsString then turns the latency average and the rate over that period into
 * the status text sent by statisticsChanged.
 */
#include "uploader/NetStatistics.h"

#include <QDebug>

#include <osgDB/Registry>

#include <cmath>

#include "uploader/NetworkReadFileCallback.h"

// Created on the first call and never deleted, so the hook installed by the constructor stays in
// place.
NetStatistics* NetStatistics::instance() {
  static NetStatistics* const the_statistics = new NetStatistics;
  return the_statistics;
}

NetStatistics::NetStatistics() {
  osgDB::Registry::instance()->setReadFileCallback(new NetworkReadFileCallback);
}

NetStatistics::~NetStatistics() = default;

bool NetStatistics::checkSetStartTime(osg::Timer_t tick) {
  // Once a request has been counted the start stays where it is, so the first start set while the
  // count is zero marks the period.
  if (_requestCnt != 0) return false;
  _startTime = tick;
  return true;
}

void NetStatistics::addRequestLatency(double ms) {
  qDebug() << "Got a new latency of: " << ms;
  // Zero means that no sample has arrived yet, and reset sets it back to zero. For example,
  // samples of 100 then 200 give 0.9*100 + 0.1*200 = 110.
  if (_requestLatency == 0.0)
    _requestLatency = ms;
  else
    _requestLatency = 0.9 * _requestLatency + 0.1 * ms;
}

float NetStatistics::getRequestsPerSecond() const {
  // An end before the start is an empty period, not a wrapped-around one.
  const osg::Timer_t ticks = _endTime > _startTime ? _endTime - _startTime : 0;
  const double seconds = double(ticks) * osg::Timer::instance()->getSecondsPerTick();
  qDebug() << "_requestCnt: " << _requestCnt << " s: " << seconds;
  // With a zero period this float division gives infinity, or NaN when the count is also zero;
  // buildStatisticsString shows either as n/a.
  return float(_requestCnt) / float(seconds);
}

void NetStatistics::buildStatisticsString() {
  const float rate = getRequestsPerSecond();
  const QString rate_text = std::isfinite(rate) ? QString::number(rate, 'f', 2) : QString("n/a");
  _statisticsString = "Latency: " + QString::number(_requestLatency, 'f', 1) + " ms" +
                      QString(14, ' ') + "Requests per Second: " + rate_text;
  emit statisticsChanged(_statisticsString);
}

void NetStatistics::reset() {
  _requestLatency = 0.0;
  _requestCnt = 0;
  _statisticsString.clear();
  emit statisticsChanged(_statisticsString);
}
