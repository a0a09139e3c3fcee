// Forwarding header for the files that still name the old place; goes when they move.
#pragma once
#include "operator/bans.h"
