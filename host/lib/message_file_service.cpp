#include "message_file_service.h"

#include "cfb_storage.h"
#include "gsf_storage.h"

bool MessageFileTarget::OpenFile() {
  std::string error;
  const bool opened = dirFd >= 0 ? file.OpenAt(dirFd, path, &error) : file.Open(path, &error);
  if (!opened) Fail(error);
  return opened;
}

std::unique_ptr<MessageFileService> MakeMessageFileService(const std::string& writer) {
  if (writer == "cfb") return std::make_unique<CfbStorageService>();
  if (writer == "libgsf") return std::make_unique<GsfStorageService>();
  return nullptr;
}
