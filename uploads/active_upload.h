// The record of one log upload in progress, owned by its slot.
#pragma once

struct ActiveUpload {};
