// Headers every test program includes, compiled once for all of them.
#pragma once

#include "zarvo_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
