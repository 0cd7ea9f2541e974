// The LAN test device is a program of its own in tools/test_device; the
// scenarios use its class in-process.
#pragma once

#include "test_device/test_device.h"
