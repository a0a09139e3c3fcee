#include "uploads/upload.h"

#include "uploads/active_upload.h"
#include "server/slots.h"

// Placeholder until uploads land: no upload is ever started.
void UploadDeleter::operator()(ActiveUpload* upload) const { delete upload; }
void beginUpload(int, const json&) {}
void acceptChunk(int, const json&) {}
void abandonUpload(int, const char*) {}
void checkStalledUploads(uint64_t) {}
