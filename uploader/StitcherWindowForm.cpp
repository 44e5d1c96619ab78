/*
 * Builds the stitcher window's form on top of the uic-generated class. After the generated setup,
 * and again after each retranslation that restores the generated texts, it fills the "%1" in four
 * texts of the Upload tab with the public service's host.
 */
#include "uploader/StitcherWindowForm.h"

#include "libupload/Uploader.h"
#include "uploader/QtResources.h"

void Ui_StitcherWindowClass::setupUi(QMainWindow* window) {
  init_qt_resources();
  Ui_StitcherWindowClassGenerated::setupUi(window);
  insert_service_host();
}

void Ui_StitcherWindowClass::retranslateUi(QMainWindow* window) {
  Ui_StitcherWindowClassGenerated::retranslateUi(window);
  insert_service_host();
}

QString Ui_StitcherWindowClass::service_host() {
  const velmora::PublicService service = velmora::public_service();
  // Shows the service's name when it lists no hosts, and otherwise its first host.
  return QString::fromStdString(service.hosts.empty() ? service.name : service.hosts.front());
}

void Ui_StitcherWindowClass::insert_service_host() {
  const QString host = service_host();
  accountGroupBox->setTitle(accountGroupBox->title().arg(host));
  usernameLabel->setText(usernameLabel->text().arg(host));
  passwordLabel->setText(passwordLabel->text().arg(host));
  uploadGroupBox->setTitle(uploadGroupBox->title().arg(host));
}
