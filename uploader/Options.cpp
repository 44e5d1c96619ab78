#include "uploader/Options.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSettings>

#include <osgDB/Options>
#include <osgDB/Registry>

namespace {

const char* const kCacheEnabled = "cache/enabled";
const char* const kPersistentConn = "streaming/persistent_conn";
const char* const kMouseSensitivity = "input/mouse_sensitivity";

// A copy of the registry's global reader options, or new empty ones.
osg::ref_ptr<osgDB::Options> copy_of_global_options() {
  const osgDB::Options* global = osgDB::Registry::instance()->getOptions();
  if (!global) return new osgDB::Options;
  return static_cast<osgDB::Options*>(global->clone(osg::CopyOp::SHALLOW_COPY));
}

void set_global_option_string(osgDB::Options* options, const QString& text) {
  options->setOptionString(text.toStdString());
  osgDB::Registry::instance()->setOptions(options);
}

}  // namespace

Options* Options::instance() {
  static Options* const the_options = new Options;
  return the_options;
}

Options::Options()
    : _settings(new QSettings(QSettings::NativeFormat, QSettings::UserScope, "Corvanta",
                              "Panorama")) {
  _manipulator = new PanoramaManipulator(getMouseSensitivity());
  replaceOption(QString(), "compressImageData");
}

Options::~Options() { delete _settings; }

void Options::setupOptions() { setCacheEnabled(checkCacheEnabled()); }

bool Options::checkCacheEnabled() const { return _settings->value(kCacheEnabled, false).toBool(); }

void Options::setCacheEnabled(bool enabled) { _settings->setValue(kCacheEnabled, enabled); }

bool Options::checkPersistentConnEnabled() const {
  return _settings->value(kPersistentConn, true).toBool();
}

void Options::setPersistentConnEnabled(bool on) {
  _settings->setValue(kPersistentConn, on);
  if (on)
    replaceOption(QString(), "persistentConn");
  else
    replaceOption("persistentConn", QString());
}

float Options::getMouseSensitivity() const {
  // The native format on Linux is an INI file, so the number comes back as
  // text; toFloat reads it in the "C" conventions and gives 0.0 for non-numbers.
  return _settings->value(kMouseSensitivity, 0.5).toString().toFloat();
}

void Options::setMouseSensitivity(float sensitivity) {
  _settings->setValue(kMouseSensitivity, double(sensitivity));
  _manipulator->setMouseSensitivity(sensitivity);
}

void Options::replaceOption(const QString& old, const QString& replacement) {
  osg::ref_ptr<osgDB::Options> options = copy_of_global_options();
  QString text = QString::fromStdString(options->getOptionString());
  if (old.isEmpty() || !text.contains(old, Qt::CaseSensitive))
    text += replacement + ' ';
  else
    text.replace(old, replacement, Qt::CaseSensitive);
  set_global_option_string(options.get(), text);
}

void Options::setOptionValue(const QString& key, const QString& value) {
  osg::ref_ptr<osgDB::Options> options = copy_of_global_options();
  QString text = QString::fromStdString(options->getOptionString());
  qDebug().noquote().nospace() << "Option String: \"" << text << '"';
  const QString pair = key + '=' + value + ' ';
  if (!text.contains(key, Qt::CaseSensitive)) {
    text += pair;
  } else {
    // Shortest match of key "=" anything up to and including the next white
    // space; not anchored to a token's start, so "a.key=" matches "key" too.
    const QRegularExpression pattern(QRegularExpression::escape(key) + "=.*?\\s");
    text.replace(pattern, pair);
  }
  set_global_option_string(options.get(), text);
  qDebug().noquote().nospace() << "New Option String: \"" << text << '"';
}
