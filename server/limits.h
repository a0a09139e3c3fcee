// Forwarding header for the files that still name the old place; goes when they move.
#pragma once
#include "operator/fair_share.h"
#include "rooms/room_guards.h"
#include "server/console_limits.h"
#include "server/serial.h"
