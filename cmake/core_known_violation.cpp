// The one call from the core into a feature that is not yet a hook: server/slots.cpp
// frees a slot's upload through UploadDeleter, defined in uploads/. Stood in for here,
// for the core's link check alone, until the slot no longer holds the upload; then
// this file and its line in cmake/layers.cmake go. Never run.
#include "server/slots.h"

void UploadDeleter::operator()(ActiveUpload*) const { __builtin_trap(); }
