// The viewer's own settings (organisation "Corvanta", application "Panorama",
// the platform's native format), the one camera manipulator, and edits of the
// option text that the scene-graph library passes to its file readers.
//
// The option text is blank-separated tokens, each a word ("compressImageData",
// "persistentConn") or a key=value pair, and each followed by one blank.
#pragma once

#include <QString>

#include <osg/ref_ptr>

#include "uploader/PanoramaManipulator.h"

class QSettings;

class Options {
public:
  // The process's one options object, created on first use (GUI thread).
  static Options* instance();

  // Opens the settings scope, makes the manipulator with the stored mouse
  // sensitivity and appends "compressImageData" to the reader option text.
  // Public so that tests can build one on a scope of their own.
  Options();
  ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  PanoramaManipulator* getOrCreateManipulator() { return _manipulator.get(); }

  // Writes "cache/enabled" back with its stored value (false when absent).
  void setupOptions();
  bool checkCacheEnabled() const;
  void setCacheEnabled(bool enabled);

  bool checkPersistentConnEnabled() const;
  // Appends "persistentConn" to the option text when on (even when it is
  // there already); otherwise removes every occurrence of it.
  void setPersistentConnEnabled(bool on);

  // The stored number read back through its text: text that is not a number
  // gives 0.0.
  float getMouseSensitivity() const;
  void setMouseSensitivity(float sensitivity);

  // With an empty or absent `old`, appends `replacement` and a blank;
  // otherwise replaces every occurrence of `old` (plain substrings).
  void replaceOption(const QString& old, const QString& replacement);
  // Sets the value of every "key=..." pair (up to and including the next
  // white space), or appends "key=value " when the key does not occur.
  void setOptionValue(const QString& key, const QString& value);

private:
  QSettings* _settings;
  osg::ref_ptr<PanoramaManipulator> _manipulator;
};
