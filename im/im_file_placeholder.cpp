#include "im/im_service.h"

// Stands in until the file-task layer lands; that layer's own definition
// replaces this file.
std::unique_ptr<im::im_file_service> im::make_file_service(im_sender&, const im_clock&) { return nullptr; }
